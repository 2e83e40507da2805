#pragma once
// A file opened for writing as the recorder and the log need it: every write goes straight to
// the file (no buffer whose failure would come later, unseen), a write that fails says why, what
// a failed write left half done can be cut off again, and the file can tell whether its name
// still leads to it (its folder removed, the file deleted or replaced).
//
// Threads: one at a time; it may block on the disk, so never the audio thread.

#include <juce_core/juce_core.h>

#include <cstddef>

namespace vantorel
{

class WritableFile
{
public:
    enum class Mode
    {
        createNew,   // the file must not exist yet
        append       // created when missing; every write goes to its end
    };

    WritableFile (const juce::File& file, Mode mode);
    ~WritableFile();

    bool isOpen() const noexcept { return descriptor >= 0; }
    const juce::File& getFile() const noexcept { return file; }

    /** All the bytes at the current position, or false with the reason kept (some may be written). */
    bool write (const void* data, std::size_t size);
    bool setPosition (juce::int64 position);
    juce::int64 getPosition() const noexcept { return position; }
    /** Cuts the file to this length (a half-written tail goes). */
    bool truncate (juce::int64 length);
    /** Pushes what was written to the disk. */
    bool sync();
    /** The file's length on disk, or -1. */
    juce::int64 getLength() const;
    /** Whether the file's path still names this file. */
    bool isStillAtItsPath() const;

    /** Why the open or the last failed operation failed ("No space left on device"), or empty. */
    juce::String getLastError() const;
    /** True when the last open or write failed because the file existed (createNew). */
    bool existed() const noexcept;

private:
    bool fail();

    const juce::File file;
    int descriptor = -1;
    juce::int64 position = 0;
    int lastError = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WritableFile)
};

} // namespace vantorel
