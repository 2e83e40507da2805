#include "synths/SynthFactory.h"

#include "synths/DLSAudioSource.h"
#include "synths/FluidSynthInstance.h"
#include "synths/SoundfontAudioSource.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace vantorel
{

std::unique_ptr<MIDIAudioSource> SynthFactory::makeSynth (const Configuration::Synth& entry, const juce::File& defaultSoundfont)
{
    std::unique_ptr<MIDIAudioSource> synth;
    if (entry.type == SynthType::soundfont)
    {
        const auto& file = entry.soundfontPath.getFullPathName().isEmpty() ? defaultSoundfont : entry.soundfontPath;
        synth = std::make_unique<SoundfontAudioSource> (file, soundfontPolyphony);
    }
    else
    {
        synth = std::make_unique<DLSAudioSource>();
    }
    synth->setDrumChannels (entry.drumChannels);
    return synth;
}

namespace
{
    /** The bank the entry's synth loads: a "dls" synth the first system bank that exists. */
    juce::File bankOf (const Configuration::Synth& entry, const juce::File& defaultSoundfont)
    {
        if (entry.type == SynthType::soundfont)
            return entry.soundfontPath.getFullPathName().isEmpty() ? defaultSoundfont : entry.soundfontPath;
        for (const auto& file : GeneralMidiDevice::systemBankSearchOrder())
            if (file.existsAsFile())
                return file;
        return {};
    }

    /** Runs make (i) for every index, each on a thread of its own but the first on this one. */
    template <typename Make>
    void sideBySide (const std::vector<std::size_t>& indices, Make&& make)
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 1; k < indices.size(); ++k)
            threads.emplace_back (make, indices[k]);
        if (! indices.empty())
            make (indices.front());
        for (auto& thread : threads)
            thread.join();
    }
}

std::vector<std::unique_ptr<MIDIAudioSource>> SynthFactory::makeSynths (const Configuration& configuration)
{
    const auto count = (std::size_t) configuration.synths.size();
    std::vector<std::unique_ptr<MIDIAudioSource>> made (count);
    std::vector<std::exception_ptr> failures (count);
    const auto make = [&] (std::size_t i)
    {
        try
        {
            made[i] = makeSynth (configuration.synths.getReference ((int) i), configuration.defaultSoundfontPath);
        }
        catch (...)
        {
            failures[i] = std::current_exception();
        }
    };

    // FluidSynth's sample cache gives a bank's samples to a synth that loads the bank once the
    // samples are in the cache; two loads of one bank side by side would each read them. So the
    // first synth of every bank loads side by side with the first of the others, and the rest
    // after it, side by side again, each taking the cached samples.
    std::vector<std::size_t> firsts, rest;
    std::vector<juce::File> banks;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto bank = bankOf (configuration.synths.getReference ((int) i), configuration.defaultSoundfontPath);
        if (std::find (banks.begin(), banks.end(), bank) == banks.end())
        {
            banks.push_back (bank);
            firsts.push_back (i);
        }
        else
        {
            rest.push_back (i);
        }
    }
    if (count > 1)
        FluidSynthInstance::initialiseLibrary();
    sideBySide (firsts, make);
    sideBySide (rest, make);

    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception (failure);
    return made;
}

} // namespace vantorel
