/*
 * Shows a copy of the scheduler's pending events as table rows and counts each one down to its due
 * time. The update method refills events, and the table then asks this model for the row count,
 * the backgrounds and the cells. Between copies timerCallback merely asks for a repaint: cells
 * subtract the scheduler's current lastTime from the copied times, so the countdown moves without
 * a new copy. SchedulerWindow wraps the component in a desktop window.
 */
#include "ui/SchedulerComponent.h"

#include "events/Scheduler.h"

#include <cmath>

namespace vantorel
{

namespace
{
    // Visible, draggable and listed in the column menu; neither resizable nor sortable.
    constexpr int fixedColumn = juce::TableHeaderComponent::visible
                              | juce::TableHeaderComponent::draggable
                              | juce::TableHeaderComponent::appearsOnColumnMenu;
    // 1 + 4 + 8: resizable would add 2 and sortable 16.
    static_assert (fixedColumn == 13);

    // The "#", "Group" and "Due" columns: what changes between copies.
    constexpr int clockStripWidth = 129;
}

SchedulerComponent::SchedulerComponent (Scheduler& s) : scheduler (s), table ("Scheduled Events", this)
{
    auto& header = table.getHeader();
    header.addColumn ("#", numberColumn, 30, 30, 30, fixedColumn);
    header.addColumn ("Group", groupColumn, 50, 50, 50, fixedColumn);
    header.addColumn ("Due", dueColumn, 50, 50, 50, fixedColumn);
    // The other columns have equal minimum and maximum widths, so stretching gives the spare width
    // to this one; -1 means no maximum.
    header.addColumn ("Event", eventColumn, 200, 50, -1, fixedColumn | juce::TableHeaderComponent::resizable);
    header.setStretchToFitActive (true);
    header.setSortColumnId (numberColumn, true);

    table.setMultipleSelectionEnabled (true);
    table.setColour (juce::ListBox::outlineColourId, juce::Colours::grey);
    table.setOutlineThickness (1);
    addAndMakeVisible (table);

    // paint draws nothing, so the opaque promise rests on the table filling the whole component in
    // resized.
    setOpaque (true);
    setSize (500, 300);
    startTimer (100);
}

SchedulerComponent::~SchedulerComponent()
{
    stopTimer();
}

void SchedulerComponent::update()
{
    scheduler.getScheduledEvents (events);
    // Picks up the new row count. The repaint is still needed, as the same number of rows may hold
    // different events.
    table.updateContent();
    table.repaint();
}

int SchedulerComponent::getNumRows()
{
    return events.size();
}

void SchedulerComponent::resized()
{
    table.setBounds (getLocalBounds());
}

ScheduledEvent SchedulerComponent::eventAt (int row) const
{
    // A table may ask for rows past the end of the list, which get a placeholder event instead of
    // an invalid read.
    return juce::isPositiveAndBelow (row, events.size()) ? events.getReference (row)
                                                         : ScheduledEvent::make (ScheduledEvent::Type::None);
}

double SchedulerComponent::msUntilDue (int row) const
{
    return eventAt (row).time - scheduler.lastTime.load();
}

juce::String SchedulerComponent::cellText (int row, int columnId) const
{
    switch (columnId)
    {
        case numberColumn: return juce::String (row);
        case groupColumn:  return juce::String (eventAt (row).group);
        // Truncates toward zero: 250.9 shows 250, and -0.4 shows 0.
        case dueColumn:    return juce::String ((juce::int64) std::trunc (msUntilDue (row)));
        case eventColumn:  return eventAt (row).getDescription();
        default:           return {};
    }
}

std::optional<float> SchedulerComponent::dueBarFraction (int row) const
{
    const double due = msUntilDue (row);
    // Overdue events get no bar, and the negated test also turns away NaN. 250 ms gives 0.25; 1000
    // ms or more fills the cell.
    if (! (due >= 0.0))
        return std::nullopt;
    return (float) std::min (due / 1000.0, 1.0);
}

void SchedulerComponent::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    auto& lookAndFeel = getLookAndFeel();
    if (selected)
        g.fillAll (juce::Colours::lightblue);
    else if (row % 2 != 0)
        g.fillAll (lookAndFeel.findColour (juce::ListBox::backgroundColourId)
                       .interpolatedWith (lookAndFeel.findColour (juce::ListBox::textColourId), 0.03f));
}

void SchedulerComponent::paintCell (juce::Graphics& g, int row, int columnId, int width, int height, bool selected)
{
    // The bar goes first so that the text stays on top.
    if (columnId == dueColumn)
        if (const auto fraction = dueBarFraction (row))
        {
            g.setColour (dueBarColour);
            g.fillRect (0.0f, 0.0f, *fraction * (float) width, (float) height);
        }

    g.setColour (selected ? juce::Colours::darkblue : getLookAndFeel().findColour (juce::ListBox::textColourId));
    g.setFont (font);
    g.drawText (cellText (row, columnId), 2, 0, width - 4, height, juce::Justification::centredLeft, true);
}

void SchedulerComponent::timerCallback()
{
    if (events.size() > 0)
        table.repaint (0, 0, clockStripWidth, table.getHeight());
}

//==============================================================================
SchedulerWindow::SchedulerWindow (Scheduler& scheduler, bool withPeer)
    : DocumentWindow ("Scheduled Events", juce::Colours::darkgrey, DocumentWindow::closeButton, false)
{
    component = new SchedulerComponent (scheduler);
    setContentOwned (component, true);
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setTopLeftPosition (100, 300);
    // The base constructor was told not to do this, so the peer is made here, after the title bar
    // and size are set.
    if (withPeer)
        addToDesktop();
}

void SchedulerWindow::closeButtonPressed()
{
    setVisible (false);
}

} // namespace vantorel
