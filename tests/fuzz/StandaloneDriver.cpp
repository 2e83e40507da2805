// Stands in for libFuzzer where clang is missing: runs the seed inputs, then a fixed number
// of random mutations of them (byte flips, insertions, deletions, splices) and of random
// bytes through the same entry point. Deterministic for a given seed.
//   vantorel_request_fuzzer [-runs=N] [-seed=S] [-dict=ignored] DIR...

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Drives a fuzz target from a plain main(): the target is initialised once, the files of the given
// directories are read into a pool, each pool entry is run unchanged, and then a single generator
// picks and alters further inputs. Mutants are never added to the pool, so every one starts from a
// seed rather than from an earlier mutant. The target's return value is ignored; a failure shows
// by ending the process, so the closing "Done" line means every input got through.
extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{
    void run (const std::string& input)
    {
        LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t*> (input.data()), input.size());
    }

    // Applies one to six random edits in turn to its own copy of the input; the pool must not be
    // empty, because splicing takes a remainder by its size.
    std::string mutate (std::string input, const std::vector<std::string>& pool, std::mt19937_64& random)
    {
        const int steps = 1 + (int) (random() % 6);
        for (int i = 0; i < steps; ++i)
        {
            // Ranges from 0 to size inclusive, so insertions can also append. Flip and erase need
            // an existing byte and wrap it: with 4 bytes, position 4 becomes index 0.
            const auto position = input.empty() ? 0 : random() % (input.size() + 1);
            switch (random() % 6)
            {
                case 0: if (! input.empty()) input[position % input.size()] ^= (char) (1u << (random() % 8)); break;
                case 1: input.insert (position, 1, (char) (random() % 256)); break;
                case 2: if (! input.empty()) input.erase (position % input.size(), 1 + random() % 8); break;
                case 3:
                {
                    const auto& other = pool[random() % pool.size()];
                    const auto from = other.empty() ? 0 : random() % other.size();
                    input.insert (position, other.substr (from, 1 + random() % 32));
                    break;
                }
                // Only ever truncates, since position is at most the size; 0 leaves an empty
                // string, which the later steps have to cope with.
                case 4: input.resize (position); break;
                default:
                {
                    static const char* const tokens[] { "{", "}", "[", "]", "\"", ",", ":", "-1", "0.5", "1e999", "null",
                                                        "true", "\"type\":", "\"data\":", "\\u0000", "\xc3", "\xff" };
                    input.insert (position, tokens[random() % std::size (tokens)]);
                }
            }
        }
        return input;
    }
}

int main (int argc, char** argv)
{
    LLVMFuzzerInitialize (&argc, &argv);

    long runs = 200000;
    std::uint64_t seed = 1;
    std::vector<std::string> pool;

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument (argv[i]);
        if (argument.rfind ("-runs=", 0) == 0)      runs = std::stol (argument.substr (6));
        else if (argument.rfind ("-seed=", 0) == 0) seed = std::stoull (argument.substr (6));
        else if (argument[0] == '-')                continue;
        else if (std::filesystem::is_directory (argument))
            for (const auto& entry : std::filesystem::directory_iterator (argument))
            {
                std::ifstream file (entry.path(), std::ios::binary);
                pool.emplace_back (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
            }
    }
    // Keeps the remainders by pool.size() below from dividing by zero when no seed was read.
    if (pool.empty())
        pool.emplace_back ("{}");

    for (const auto& input : pool)
        run (input);

    std::mt19937_64 random (seed);
    for (long i = 0; i < runs; ++i)
    {
        // Rounds 0, 16, 32 and so on use 0 to 63 random bytes instead of a mutant: 12500 of the
        // default 200000.
        if (i % 16 == 0)
        {
            std::string bytes (random() % 64, '\0');
            for (auto& b : bytes)
                b = (char) (random() % 256);
            run (bytes);
        }
        else
        {
            run (mutate (pool[random() % pool.size()], pool, random));
        }
    }
    std::printf ("Done %ld runs over %zu seeds\n", runs, pool.size());
    return 0;
}
