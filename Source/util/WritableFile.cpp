/*
 * Wraps one POSIX descriptor and counts the position itself, so that a caller can note it before a
 * write and truncate back to it after a failure. When the open fails, descriptor stays -1 and
 * later operations return early without touching lastError, which keeps the reason for the failed
 * open. Failed system calls end in fail, which must run before anything else changes errno.
 */
#include "util/WritableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantorel
{

WritableFile::WritableFile (const juce::File& f, Mode mode) : file (f)
{
    // With O_EXCL an existing name fails the open with EEXIST, which existed looks for.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::createNew ? O_EXCL : O_APPEND);
    do
        descriptor = ::open (file.getFullPathName().toRawUTF8(), flags, 0644);
    while (descriptor < 0 && errno == EINTR);

    if (descriptor < 0)
    {
        lastError = errno;
        return;
    }
    // Appending to a 500-byte file starts the count at 500, not 0.
    if (mode == Mode::append)
        position = ::lseek (descriptor, 0, SEEK_END);
}

WritableFile::~WritableFile()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

bool WritableFile::fail()
{
    lastError = errno;
    return false;
}

bool WritableFile::write (const void* data, std::size_t size)
{
    if (descriptor < 0)
        return false;

    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        // The system may take fewer bytes than asked: if 60 of 100 go, position moves by 60 and
        // the loop offers the other 40.
        const auto written = ::write (descriptor, bytes, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return fail();
        }
        // A zero result sets no errno, so a reason is supplied here; looping on could spin
        // forever.
        if (written == 0)
        {
            errno = ENOSPC;
            return fail();
        }
        bytes += written;
        size -= (std::size_t) written;
        position += written;
    }
    return true;
}

bool WritableFile::setPosition (juce::int64 newPosition)
{
    if (descriptor < 0)
        return false;
    if (::lseek (descriptor, (off_t) newPosition, SEEK_SET) < 0)
        return fail();
    position = newPosition;
    return true;
}

bool WritableFile::truncate (juce::int64 length)
{
    if (descriptor < 0)
        return false;
    while (::ftruncate (descriptor, (off_t) length) != 0)
        if (errno != EINTR)
            return fail();
    position = std::min (position, length);
    return true;
}

bool WritableFile::sync()
{
    if (descriptor < 0)
        return false;
    return ::fsync (descriptor) == 0 || fail();
}

juce::int64 WritableFile::getLength() const
{
    struct stat status {};
    return descriptor >= 0 && ::fstat (descriptor, &status) == 0 ? (juce::int64) status.st_size : -1;
}

bool WritableFile::isStillAtItsPath() const
{
    struct stat opened {}, named {};
    if (descriptor < 0 || ::fstat (descriptor, &opened) != 0 || opened.st_nlink == 0)
        return false;
    // An inode number is unique only within its device, so both must match; a new file under the
    // old name differs.
    return ::stat (file.getFullPathName().toRawUTF8(), &named) == 0
           && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

juce::String WritableFile::getLastError() const
{
    return lastError == 0 ? juce::String() : juce::String (std::strerror (lastError));
}

bool WritableFile::existed() const noexcept
{
    return lastError == EEXIST;
}

} // namespace vantorel
