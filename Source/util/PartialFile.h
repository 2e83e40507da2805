#pragma once
// A file written under a temporary name in its target's folder and given the target's name only
// once it is complete, so that a crash or a kill never leaves a partial file under that name.
// Until then the temporary file goes away with this object. Any thread but the audio thread.

#include <juce_core/juce_core.h>

namespace vantorel
{

class PartialFile
{
public:
    explicit PartialFile (const juce::File& target);
    /** Removes the temporary file unless it became the target. */
    ~PartialFile();

    /** Where to write: hidden, beside the target. */
    const juce::File& getFile() const noexcept { return temporary; }

    /** Gives the written file the target's name; fails, and keeps nothing, when the target came to
        exist meanwhile (it is never replaced) or the rename fails. */
    juce::Result complete();

private:
    const juce::File target;
    const juce::File temporary;
    bool completed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PartialFile)
};

} // namespace vantorel
