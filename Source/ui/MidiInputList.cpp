/*
 * Shows the MIDI inputs as rows with tick boxes and switches them through MidiDevices. The names
 * come from a copied list that refresh replaces, at construction and on each device manager
 * change, while the enabled state is asked for afresh whenever a row is painted or toggled.
 */
#include "ui/MidiInputList.h"

namespace vantorel
{

MidiInputList::MidiInputList (juce::AudioDeviceManager& manager, MidiDevices& midiDevices) : deviceManager (manager), midi (midiDevices)
{
    title.setJustificationType (juce::Justification::centredLeft);
    list.setRowHeight (20);
    list.setOutlineThickness (1);
    addAndMakeVisible (title);
    addAndMakeVisible (list);
    deviceManager.addChangeListener (this);
    refresh();
}

MidiInputList::~MidiInputList()
{
    deviceManager.removeChangeListener (this);
}

bool MidiInputList::isRowEnabled (int row) const
{
    return juce::isPositiveAndBelow (row, inputs.size()) && midi.isInputEnabled (inputs.getReference (row).identifier);
}

void MidiInputList::toggleRow (int row)
{
    if (! juce::isPositiveAndBelow (row, inputs.size()))
        return;
    // Copied by value, so it stays valid even if the list is replaced during the call below.
    const auto identifier = inputs.getReference (row).identifier;
    midi.setInputEnabled (identifier, ! midi.isInputEnabled (identifier));
    list.repaintRow (row);
}

void MidiInputList::refresh()
{
    inputs = midi.getAvailableDevices (true);
    // Follows the assignment because it asks for the new row count. The repaint covers changes
    // that leave the count as it was.
    list.updateContent();
    list.repaint();
}

void MidiInputList::resized()
{
    auto bounds = getLocalBounds();
    title.setBounds (bounds.removeFromTop (24));
    list.setBounds (bounds);
}

void MidiInputList::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool)
{
    if (! juce::isPositiveAndBelow (row, inputs.size()))
        return;
    // At a height of 20 the tick is 14 pixels square and the text starts at 24.
    const auto tick = juce::Rectangle<float> (4.0f, 3.0f, (float) height - 6.0f, (float) height - 6.0f);
    getLookAndFeel().drawTickBox (g, *this, tick.getX(), tick.getY(), tick.getWidth(), tick.getHeight(), isRowEnabled (row), true, false, false);
    g.setColour (findColour (juce::ListBox::textColourId, true));
    g.setFont ((float) height * 0.7f);
    g.drawText (inputs.getReference (row).name, height + 4, 0, width - height - 8, height, juce::Justification::centredLeft, true);
}

} // namespace vantorel
