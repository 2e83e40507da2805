#pragma once
// A juce::OutputStream over a WritableFile it does not own, for JUCE's format writers, which own
// their stream and write their last header as they are deleted: every byte goes straight to the
// file, and a failed write or seek is remembered in a flag of the caller's, which outlives the
// format writer and so also tells of that last header.
//
// Threads: whichever uses the format writer; never the audio thread.

#include "util/WritableFile.h"

namespace vantorel
{

class WritableFileStream : public juce::OutputStream
{
public:
    WritableFileStream (WritableFile& f, bool& failedFlag) : file (f), failed (failedFlag) {}

    void flush() override {}
    bool setPosition (juce::int64 position) override { return check (file.setPosition (position)); }
    juce::int64 getPosition() override { return file.getPosition(); }
    bool write (const void* data, std::size_t size) override { return check (file.write (data, size)); }

private:
    bool check (bool ok)
    {
        failed = failed || ! ok;
        return ok;
    }

    WritableFile& file;
    bool& failed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WritableFileStream)
};

} // namespace vantorel
