// CURVE keys for the command line: "keygen" writes a key pair as ZeroMQ's Z85 text (one key per
// file, the format the engine reads), and the client's key options are read here.

#include "Cli.h"

#include <zmq.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

namespace cli
{
    namespace
    {
        // Z85 writes 4 bytes as 5 characters, so a 32-byte CURVE key takes 32 / 4 * 5 = 40; text
        // buffers need one more for the closing null.
        constexpr std::size_t z85KeyLength = 40;

        /** Creates the file (never replacing one) with the given permissions and writes the line. */
        bool writeNewFile (const std::string& path, const std::string& line, mode_t mode)
        {
            // O_EXCL makes the open fail when the path exists, so no key is overwritten. The mode
            // applies from creation on, so a secret key is at no moment readable by others.
            const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
            if (fd < 0)
                return false;
            const auto text = line + "\n";
            const bool written = ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
            // close stands first so that the descriptor is released even after a failed write; an
            // error from either makes the result false.
            return ::close (fd) == 0 && written;
        }

        /** The Z85 key a file holds, white space around it ignored. */
        std::optional<std::string> readKey (const std::string& path)
        {
            std::ifstream in (path);
            if (! in)
                return std::nullopt;
            std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            // The cast matters: isspace is undefined for a negative char, which a byte above 127
            // may be.
            while (! text.empty() && std::isspace ((unsigned char) text.back()))
                text.pop_back();
            while (! text.empty() && std::isspace ((unsigned char) text.front()))
                text.erase (text.begin());
            std::uint8_t binary[32];
            // The length is tested before decoding because the decoder writes 4 bytes for every 5
            // characters: 40 fill binary exactly, more would overrun it. The decoded bytes are
            // dropped; decoding only proves that the characters are valid Z85.
            if (text.size() != z85KeyLength || zmq_z85_decode (binary, text.c_str()) == nullptr)
                return std::nullopt;
            return text;
        }
    }

    int keygen (const std::string& name)
    {
        char publicKey[z85KeyLength + 1], secretKey[z85KeyLength + 1];
        // Fails when libzmq was built without CURVE support.
        if (zmq_curve_keypair (publicKey, secretKey) != 0)
        {
            complain ("this libzmq cannot make CURVE keys");
            return localFailure;
        }
        const auto secretFile = name + ".key", publicFile = name + ".pub";
        if (! writeNewFile (secretFile, secretKey, S_IRUSR | S_IWUSR))
        {
            complain ("cannot create " + secretFile + " (it must not exist yet)");
            return localFailure;
        }
        // The public file may be read by everyone. If it cannot be created, the new secret file is
        // removed, so that no half pair stays behind and blocks a second try under the same name.
        if (! writeNewFile (publicFile, publicKey, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH))
        {
            ::unlink (secretFile.c_str());
            complain ("cannot create " + publicFile + " (it must not exist yet)");
            return localFailure;
        }
        return success;
    }

    bool readCurveKeys (Endpoint& endpoint, const std::string& serverKeyFile, const std::string& clientKeyFile)
    {
        const auto serverKey = readKey (serverKeyFile);
        if (! serverKey)
        {
            complain ("no public key (40 characters of Z85) in " + serverKeyFile);
            return false;
        }
        // Only the secret key is read from the client's file; the public key is computed from it,
        // so the two always match. The endpoint is filled after both files have passed, and a
        // failure leaves it unchanged.
        const auto clientSecret = readKey (clientKeyFile);
        char clientPublic[z85KeyLength + 1];
        if (! clientSecret || zmq_curve_public (clientPublic, clientSecret->c_str()) != 0)
        {
            complain ("no secret key (40 characters of Z85) in " + clientKeyFile);
            return false;
        }
        endpoint.serverPublicKey = *serverKey;
        endpoint.clientSecretKey = *clientSecret;
        endpoint.clientPublicKey = clientPublic;
        return true;
    }
}
