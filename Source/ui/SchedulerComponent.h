#pragma once
// The scheduler monitor: a window listing the events the scheduler still holds, one row per
// event, with a bar showing how soon each is due. Message thread only. update copies the
// pending list under the scheduler's lock (the main window calls it on each of the scheduler's
// change messages); between copies a 100 ms timer repaints the "Due" column against the
// scheduler's clock, read without the lock. The copies' heap payloads belong to the scheduler:
// rows only show descriptions, which never read them.

#include "events/ScheduledEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vantorel
{

class Scheduler;

class SchedulerComponent : public juce::Component,
                           public juce::TableListBoxModel,
                           private juce::Timer
{
public:
    enum ColumnId { numberColumn = 1, groupColumn = 2, dueColumn = 3, eventColumn = 4 };

    explicit SchedulerComponent (Scheduler& scheduler);
    ~SchedulerComponent() override;

    /** A fresh copy of the scheduler's pending events, shown at once. */
    void update();

    int getNumRows() override;
    void paintRowBackground (juce::Graphics& g, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool selected) override;

    void paint (juce::Graphics&) override {}
    void resized() override;

    /** What a cell shows (the text, and for "Due" the bar's share of the cell, or nothing). */
    juce::String cellText (int row, int columnId) const;
    std::optional<float> dueBarFraction (int row) const;

    juce::TableListBox& getTable() noexcept { return table; }

    static inline const juce::Colour dueBarColour { (juce::uint8) 0, (juce::uint8) 0x55, (juce::uint8) 0, (juce::uint8) 0xcc };

private:
    void timerCallback() override;
    ScheduledEvent eventAt (int row) const;
    double msUntilDue (int row) const;

    Scheduler& scheduler;
    juce::Array<ScheduledEvent> events;
    juce::TableListBox table;
    juce::Font font { 11.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SchedulerComponent)
};

class SchedulerWindow : public juce::DocumentWindow
{
public:
    /** Placed on the desktop only when there is a display. */
    SchedulerWindow (Scheduler& scheduler, bool withPeer);

    /** Hides the window: the next opening shows this same one. */
    void closeButtonPressed() override;

    SchedulerComponent& getSchedulerComponent() noexcept { return *component; }

private:
    SchedulerComponent* component;   // owned as the window's content

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SchedulerWindow)
};

} // namespace vantorel
