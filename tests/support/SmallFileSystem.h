#pragma once
// A file system of a few megabytes that a test mounts for itself (a tmpfs in a fresh folder) and
// fills up to the byte it wants, so that a full disk is real: writes fail with ENOSPC as they
// would on a full drive. Mounting needs root, which the suite has in CI and in the sandbox; a
// test that cannot mount fails and says why. Unmounted, with everything on it, at the end.

#include "TestFiles.h"

#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace TestEngine
{
    class SmallFileSystem
    {
    public:
        explicit SmallFileSystem (int megabytes = 4)
        {
            const auto options = "size=" + std::to_string (megabytes) + "m,mode=0777";
            if (::mount ("tmpfs", folder.dir.getFullPathName().toRawUTF8(), "tmpfs", 0, options.c_str()) == 0)
                mounted = true;
            else
                problem = std::string ("could not mount a tmpfs (the suite runs as root): ") + std::strerror (errno);
        }

        ~SmallFileSystem()
        {
            if (mounted)
                ::umount2 (folder.dir.getFullPathName().toRawUTF8(), MNT_DETACH);
        }

        bool isMounted() const noexcept { return mounted; }
        const std::string& whyNot() const noexcept { return problem; }
        juce::File file (const char* name) const { return folder.file (name); }
        std::string path (const char* name) const { return folder.path (name); }

        /** Fills the file system with a file of its own until only about this many bytes are free. */
        bool fillLeaving (long long bytesFree)
        {
            const auto filler = folder.path (".filler");
            const int fd = ::open (filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                return false;
            const std::vector<char> chunk (65536, 'x');
            long long size = 0;
            for (;;)
            {
                const auto written = ::write (fd, chunk.data(), chunk.size());
                if (written <= 0)
                    break;
                size += written;
            }
            const bool full = errno == ENOSPC;
            const bool cut = ::ftruncate (fd, bytesFree < size ? size - bytesFree : 0) == 0;
            ::close (fd);
            return full && cut;
        }

        /** Gives back the room the filler took. */
        void freeUp() { folder.file (".filler").deleteFile(); }

    private:
        TempDirectory folder;
        bool mounted = false;
        std::string problem;
    };
}
