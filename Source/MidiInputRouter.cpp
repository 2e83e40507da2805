/*
 * Holds the engine by reference, so the engine must outlive the router.
 */
#include "MidiInputRouter.h"

#include "Vantorel.h"

MidiInputRouter::MidiInputRouter (Vantorel& e) : engine (e) {}

void MidiInputRouter::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&)
{
    juce::ignoreUnused (engine);
}

void MidiInputRouter::handOverToMonitor()
{
}
