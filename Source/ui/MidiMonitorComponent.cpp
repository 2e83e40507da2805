/*
 * Builds the monitor's text log and the toggles that control the MIDI router. Three toggles write
 * straight into atomic flags, while Play goes through a function; incoming messages are turned
 * into lines and appended in one piece. The component holds references to the flags, so their
 * owner must outlive it.
 */
#include "ui/MidiMonitorComponent.h"

namespace vantorel
{

MidiMonitorComponent::MidiMonitorComponent (Switches switches)
{
    title.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (title);
    addToggle (publishButton, switches.publish);
    playButton.setToggleState (true, juce::dontSendNotification);
    // The function is moved into the button's handler, which ignores clicks if it was empty.
    playButton.onClick = [this, setPlay = std::move (switches.setPlay)] { if (setPlay) setPlay (playButton.getToggleState()); };
    addAndMakeVisible (playButton);
    addToggle (displayButton, switches.display);
    addToggle (ignoreClockButton, switches.ignoreClock);

    clearButton.onClick = [this] { clear(); };
    copyButton.onClick = [this]
    {
        messages.selectAll();
        messages.copy();
        // Moving the caret also drops the selection that copying needed.
        messages.moveCaretToEnd();
    };
    addAndMakeVisible (clearButton);
    addAndMakeVisible (copyButton);

    messages.setMultiLine (true, true);
    messages.setReadOnly (true);
    messages.setScrollbarsShown (true);
    messages.setCaretVisible (false);
    messages.setPopupMenuEnabled (false);
    messages.setReturnKeyStartsNewLine (false);
    messages.setBorder ({ 0, 0, 0, 0 });
    messages.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 11.0f, juce::Font::plain));
    addAndMakeVisible (messages);

    setSize (420, 300);
}

void MidiMonitorComponent::addToggle (juce::ToggleButton& button, std::atomic<bool>& flag)
{
    button.setToggleState (true, juce::dontSendNotification);
    // The click handler runs after the button has changed state, so it stores the new value.
    // Setting the initial tick above sends no notification and leaves the flag untouched.
    button.onClick = [&button, &flag] { flag = button.getToggleState(); };
    addAndMakeVisible (button);
}

juce::String MidiMonitorComponent::lineFor (const juce::MidiMessage& message)
{
    const double stamp = message.getTimeStamp();
    // The stamp is read as seconds: 3.0625 gives 3, then 3062 % 1000 = 62, printed as "3 62".
    return juce::String ((juce::int64) stamp) + " " + juce::String ((juce::int64) (stamp * 1000.0) % 1000) + "  "
         + message.getDescription() + "\n";
}

void MidiMonitorComponent::add (juce::Array<juce::MidiMessage>& newMessages)
{
    juce::String text;
    for (const auto& message : newMessages)
        text << lineFor (message);
    // Without this, text the user has selected would be overwritten by the insertion.
    messages.moveCaretToEnd();
    messages.insertTextAtCaret (text);
}

void MidiMonitorComponent::clear() { messages.clear(); }

void MidiMonitorComponent::resized()
{
    auto area = getLocalBounds().reduced (10);

    // Strips are cut from the edges inwards, so the order of calls decides the layout and the log
    // gets what remains. At the initial width of 420 the toggle row has 400 pixels, of which 350
    // are used.
    auto bottom = area.removeFromBottom (24);
    clearButton.setBounds (bottom.removeFromLeft (80));
    copyButton.setBounds (bottom.removeFromLeft (80));
    area.removeFromBottom (8);

    title.setBounds (area.removeFromTop (20));

    auto toggles = area.removeFromTop (25);
    playButton.setBounds (toggles.removeFromLeft (65));
    displayButton.setBounds (toggles.removeFromLeft (80));
    publishButton.setBounds (toggles.removeFromLeft (80));
    ignoreClockButton.setBounds (toggles.removeFromRight (125));

    messages.setBounds (area);
}

//==============================================================================
MidiMonitorWindow::MidiMonitorWindow (MidiMonitorComponent::Switches switches, bool withPeer)
    : DocumentWindow ("MIDI Monitor", juce::Colours::darkgrey, DocumentWindow::closeButton, false)
{
    // The switches are copied, but the references inside still lead to the same flags.
    component = new MidiMonitorComponent (switches);
    setContentOwned (component, true);
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setTopLeftPosition (50, 50);
    if (withPeer)
        addToDesktop();
}

void MidiMonitorWindow::closeButtonPressed() { setVisible (false); }

} // namespace vantorel
