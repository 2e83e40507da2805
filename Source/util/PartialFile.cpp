#include "util/PartialFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vantorel
{

namespace
{
    juce::File temporaryBeside (const juce::File& target)
    {
        // Random: two renders into the same folder never share a temporary file.
        const auto suffix = juce::String::toHexString (juce::Random().nextInt64());
        return target.getSiblingFile ("." + target.getFileName() + "." + suffix + ".partial");
    }

    /** rename without replacing: atomic where the file system offers it, else checked first. */
    bool renameWithoutReplacing (const juce::File& from, const juce::File& to)
    {
        const auto source = from.getFullPathName().toRawUTF8();
        const auto destination = to.getFullPathName().toRawUTF8();
        if (::renameat2 (AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0)
            return true;
        // These two errors mean that the flag or the call is not supported here. Others, such as
        // EEXIST for a target that exists, are final.
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        return ! to.exists() && std::rename (source, destination) == 0;
    }
}

PartialFile::PartialFile (const juce::File& targetFile)
    : target (targetFile), temporary (temporaryBeside (targetFile))
{
}

PartialFile::~PartialFile()
{
    if (! completed)
        temporary.deleteFile();
}

juce::Result PartialFile::complete()
{
    if (! renameWithoutReplacing (temporary, target))
        return juce::Result::fail ("Could not create file for writing");
    // Set after the rename succeeded, so a failed one leaves the temporary file to the destructor.
    completed = true;
    return juce::Result::ok();
}

} // namespace vantorel
