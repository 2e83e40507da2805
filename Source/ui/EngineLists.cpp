/*
 * Shows the engine's synths and its playback slots as two list boxes. In both, describeRow turns
 * the engine's present state into an EngineListRow, and paintListBoxItem draws that at fixed pixel
 * positions. No row is stored between calls, so a repaint shows the state of that moment.
 */
#include "ui/EngineLists.h"

#include "synths/DLSAudioSource.h"
#include "synths/SoundfontAudioSource.h"
#include "control/Vantorel.h"

namespace vantorel
{

namespace
{
    // The slot marks are placed for this height: the triangle spans 6 to 18 and the square 7 to
    // 17, both centred on 12. Another height means moving them too.
    constexpr int rowHeight = 24;

    void setUp (juce::ListBox& listBox, const juce::String& name)
    {
        listBox.setName (name);
        listBox.setOutlineThickness (0);
        listBox.setRowHeight (rowHeight);
    }

    // Goes by the concrete type. A null pointer fails both casts and gives an empty name, as does
    // any other kind of synth, such as a PartedSynth.
    juce::String synthName (const MIDIAudioSource* synth)
    {
        if (dynamic_cast<const DLSAudioSource*> (synth) != nullptr)
            return "DLS Synth";
        if (auto* soundfont = dynamic_cast<const SoundfontAudioSource*> (synth))
            return soundfont->getFile().getFileName();
        return {};
    }
}

//==============================================================================
SynthListBox::SynthListBox (Vantorel& e) : engine (e), listBox ({}, this)
{
    setUp (listBox, "SynthListBox");
}

int SynthListBox::getNumRows()
{
    return engine.getConfiguration().synths.size();
}

std::optional<EngineListRow> SynthListBox::describeRow (int row, const juce::LookAndFeel& lookAndFeel) const
{
    // JUCE may ask for rows past the end of the list to fill the box, so the range is checked here
    // and such a row is left blank.
    if (row < 0 || row >= engine.getConfiguration().synths.size())
        return std::nullopt;

    // Rows are counted from the configuration but the synth comes from the audio source, so it may
    // be null. The row then keeps its number, with an empty name, the plain text colour and a
    // count of 0.
    auto* synth = engine.getAudioSource().getSynth (row);
    EngineListRow result;
    result.number = juce::String (row) + ".";
    result.name = synthName (synth);
    const bool active = synth != nullptr && synth->isActive();
    result.colour = active ? activeColour : lookAndFeel.findColour (juce::ListBox::textColourId);
    result.count = juce::String (synth != nullptr ? synth->getSoundingNotes() : 0);
    return result;
}

void SynthListBox::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool)
{
    const auto content = describeRow (row, listBox.getLookAndFeel());
    if (! content)
        return;

    g.setColour (content->colour);
    g.setFont (10.0f);
    g.drawText (content->number, 5, 0, width, height, juce::Justification::centredLeft, false);
    g.setFont (12.0f);
    g.drawText (content->name, 55, 0, width - 55, height, juce::Justification::centredLeft, true);
    // Right-aligned to end 10 pixels before the edge: at a width of 300 the count takes 250 to
    // 290.
    g.drawText (content->count, width - 50, 0, 40, height, juce::Justification::centredRight, true);
}

//==============================================================================
AudioSlotListBox::AudioSlotListBox (Vantorel& e) : engine (e), listBox ({}, this)
{
    setUp (listBox, "AudioSlotListBox");
}

int AudioSlotListBox::getNumRows()
{
    return (int) engine.getConfiguration().numPlaybackSlots;
}

std::optional<EngineListRow> AudioSlotListBox::describeRow (int row, const juce::LookAndFeel& lookAndFeel) const
{
    // Compared in 64 bits, so the slot count is not narrowed; the negative test comes first so
    // that the cast gets a valid row.
    if (row < 0 || (std::uint64_t) row >= engine.getConfiguration().numPlaybackSlots)
        return std::nullopt;

    const auto text = lookAndFeel.findColour (juce::ListBox::textColourId);
    const auto background = lookAndFeel.findColour (juce::ListBox::backgroundColourId);
    auto* slot = engine.getAudioSource().getSlot ((std::uint64_t) row);

    EngineListRow result;
    result.number = juce::String (row) + ".";
    result.name = slot != nullptr ? slot->getFileName() : juce::String();
    // A missing slot and a slot without a file both end up here with an empty name. That also
    // guarantees a non-null slot in the branch below, which reads its transport.
    if (result.name.isEmpty())
    {
        result.mark = EngineListRow::Mark::emptySquare;
        // The proportion is the share of the background: a text level of 200 over a background of
        // 0 gives about 20 here, and about 160 for a stopped slot with 0.2.
        result.colour = text.interpolatedWith (background, 0.9f);
        result.name = "Empty slot";
    }
    else if (slot->transport.isPlaying())
    {
        result.mark = EngineListRow::Mark::playingTriangle;
        result.colour = SynthListBox::activeColour;
    }
    else
    {
        result.mark = EngineListRow::Mark::stoppedSquare;
        result.colour = text.interpolatedWith (background, 0.2f);
    }
    return result;
}

void AudioSlotListBox::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool)
{
    auto& lookAndFeel = listBox.getLookAndFeel();
    const auto content = describeRow (row, lookAndFeel);
    if (! content)
        return;

    // The row number keeps the plain text colour; the state's colour is set after it, for the mark
    // and the name.
    g.setColour (lookAndFeel.findColour (juce::ListBox::textColourId));
    g.setFont (10.0f);
    g.drawText (content->number, 5, 0, width, height, juce::Justification::centredLeft, false);

    g.setFont (12.0f);
    g.setColour (content->colour);
    if (content->mark == EngineListRow::Mark::playingTriangle)
    {
        juce::Path triangle;
        triangle.addTriangle (30.0f, 6.0f, 40.0f, 12.0f, 30.0f, 18.0f);
        g.fillPath (triangle);
    }
    else
    {
        // Empty and stopped slots share this square and differ by colour. It covers the same
        // columns as the triangle, 30 to 40, so the names line up.
        g.fillRect (30, 7, 10, 10);
    }
    // Only an empty or playing slot's name is cut with an ellipsis.
    const bool ellipsis = content->mark != EngineListRow::Mark::stoppedSquare;
    g.drawText (content->name, 55, 0, width - 65, height, juce::Justification::centredLeft, ellipsis);
}

} // namespace vantorel
