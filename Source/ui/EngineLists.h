#pragma once
// The main window's two live lists: the synthesizers and the audio slots. Message thread only.
// Rows read the engine's state as it is at paint time, without locks: single values the audio
// and responder threads write (active flags, note counts, playing flags, slot file names). The
// engine sends no notification when they change: the status timer repaints both lists.

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace vantorel
{

class Vantorel;

/** What one row shows, worked out apart from the drawing so that it can be read back. */
struct EngineListRow
{
    enum class Mark { none, emptySquare, playingTriangle, stoppedSquare };

    juce::String number;      // "0." and so on
    juce::String name;
    juce::String count;       // synths: sounding notes; slots: empty
    juce::Colour colour;      // of the name (and, for synths, the number and count)
    Mark mark = Mark::none;
};

class SynthListBox : public juce::ListBoxModel
{
public:
    explicit SynthListBox (Vantorel& engine);

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;

    /** The row as it would be painted now; nothing for rows beyond the synths. */
    std::optional<EngineListRow> describeRow (int row, const juce::LookAndFeel& lookAndFeel) const;

    juce::ListBox& getListBox() noexcept { return listBox; }

    static inline const juce::Colour activeColour { (juce::uint8) 0, (juce::uint8) 153, (juce::uint8) 0, (juce::uint8) 204 };

private:
    Vantorel& engine;
    juce::ListBox listBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SynthListBox)
};

class AudioSlotListBox : public juce::ListBoxModel
{
public:
    explicit AudioSlotListBox (Vantorel& engine);

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;

    /** The row as it would be painted now; nothing for rows beyond the slots. */
    std::optional<EngineListRow> describeRow (int row, const juce::LookAndFeel& lookAndFeel) const;

    juce::ListBox& getListBox() noexcept { return listBox; }

private:
    Vantorel& engine;
    juce::ListBox listBox;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSlotListBox)
};

} // namespace vantorel
