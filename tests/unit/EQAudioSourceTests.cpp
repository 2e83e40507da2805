// The slot equalizer on real sines: band kinds and gains measured in the samples.
#include "slots/EQAudioSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace vantorel;

namespace
{
    // At this rate two seconds are 96000 samples, or 375 whole blocks, and Nyquist lies at 24000
    // Hz.
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;

    /** Level in dB of the output against the input, over the second half of two seconds. */
    double gainAt (EQAudioSource& eq, double hz)
    {
        // The first second lets the filter's transient die away. The level is taken over the last
        // 48000 samples, which hold whole periods for a sine of a whole number of hertz.
        const int length = (int) (2 * rate);
        juce::AudioBuffer<float> buffer (2, length);
        // Both channels get the same sine at a quarter of full scale, so a 12 dB boost (a factor
        // of 3.98) still peaks just under 1.
        for (int i = 0; i < length; ++i)
            for (int channel = 0; channel < 2; ++channel)
                buffer.setSample (channel, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));
        // Taken before the loop below, because the equalizer works in place and overwrites the
        // input.
        const float inputRms = buffer.getRMSLevel (0, length / 2, length / 2);

        for (int start = 0; start < length; start += blockSize)
            eq.getNextAudioBlock ({ &buffer, start, std::min (blockSize, length - start) });
        // Only channel 0 is measured. The floor of -400 dB replaces JUCE's default of -100, so a
        // very deep cut is not reported as a milder one.
        return juce::Decibels::gainToDecibels (buffer.getRMSLevel (0, length / 2, length / 2) / inputRms, -400.0f);
    }

    // An equalizer with four bands, indices 0 to 3, ready to render. The member is constructed
    // before the constructor's body runs, so prepareToPlay reaches a complete object.
    struct PreparedEQ
    {
        PreparedEQ() { eq.prepareToPlay (blockSize, rate); }
        EQAudioSource eq { 4 };
    };
}

TEST (EQAudioSource, FreshBandsAreBitTransparent)
{
    PreparedEQ p;
    // The channels differ by a phase of one radian, so swapped or copied channels would show up in
    // the comparison.
    juce::AudioBuffer<float> buffer (2, blockSize * 8), original;
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            buffer.setSample (channel, i, (float) std::sin (i * 0.01 + channel) * 0.7f);
    original.makeCopyOf (buffer);

    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
        p.eq.getNextAudioBlock ({ &buffer, start, blockSize });

    // Compared exactly, without a tolerance: an untouched band has to pass the samples through,
    // not merely filter them with a flat response.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (channel, i), original.getSample (channel, i)) << channel << " " << i;
}

TEST (EQAudioSource, HighPassAt200HzRemovesLowFrequenciesAndKeepsHighOnes)
{
    // One equalizer per frequency, since gainAt leaves its sine in the filter state and the next
    // measurement would start from it.
    PreparedEQ low, high;
    for (auto* eq : { &low.eq, &high.eq })
    {
        eq->setBandType (0, EQAudioSource::Band::Type::highPass);
        eq->setBandFrequency (0, 200.0f);
        eq->setBandQValue (0, 0.707f);
    }
    // 50 Hz lies two octaves below the corner. A slope of 12 dB per octave gives about -24 dB
    // there, so the limit of -20 leaves some room.
    EXPECT_LE (gainAt (low.eq, 50.0), -20.0);
    EXPECT_NEAR (gainAt (high.eq, 2000.0), 0.0, 0.5);
}

TEST (EQAudioSource, GainsAreDecibelsAtTheCentreOfAPeak)
{
    struct Case { float decibels; };
    for (const auto c : { Case { 6.0f }, Case { -6.0f }, Case { 12.0f }, Case { -18.0f } })
    {
        // A new equalizer for each gain, so neither the settings nor the filter state of the case
        // before carry over.
        PreparedEQ p;
        p.eq.setBandType (1, EQAudioSource::Band::Type::peak);
        p.eq.setBandFrequency (1, 1000.0f);
        p.eq.setBandQValue (1, 1.0f);
        p.eq.setBandGain (1, c.decibels);
        // At its centre a peak filter has exactly the gain that was set, whatever its Q: 6 dB
        // should nearly double the level, and -18 dB should leave about an eighth of it.
        EXPECT_NEAR (gainAt (p.eq, 1000.0), c.decibels, 0.2) << c.decibels << " dB";
    }
}

TEST (EQAudioSource, EveryAcceptedSettingGivesAStableFilter)
{
    // The extremes hosts may send: gains at both ends, a corner above Nyquist, extreme Qs.
    struct Case { EQAudioSource::Band::Type type; float hz, decibels, q; };
    using T = EQAudioSource::Band::Type;
    // At 48 kHz a corner of 48000 Hz is twice Nyquist, 24000 Hz is exactly on it and 23999 Hz just
    // below it.
    const Case cases[] {
        { T::peak, 1000.0f, 48.0f, 100.0f }, { T::peak, 10.0f, -48.0f, 0.01f },
        { T::lowShelf, 48000.0f, 48.0f, 0.01f }, { T::highShelf, 48000.0f, -48.0f, 100.0f },
        { T::lowPass, 48000.0f, 0.0f, 100.0f }, { T::highPass, 10.0f, 0.0f, 0.01f },
        { T::bandPass, 24000.0f, 0.0f, 100.0f }, { T::notch, 23999.0f, 0.0f, 0.01f }, { T::allPass, 48000.0f, 0.0f, 0.01f },
    };
    for (const auto& c : cases)
    {
        PreparedEQ p;
        p.eq.setBandType (0, c.type);
        p.eq.setBandFrequency (0, c.hz);
        p.eq.setBandGain (0, c.decibels);
        p.eq.setBandQValue (0, c.q);
        // 997 shares no factor with 48000, so the sine runs through 48000 different phases in a
        // second, where 1000 Hz would repeat every 48 samples.
        const double db = gainAt (p.eq, 997.0);
        EXPECT_TRUE (std::isfinite (db)) << EQAudioSource::Band::typeToString (c.type) << " " << c.hz << " Hz";
        // The largest gain set is 48 dB, and a Q of 100 alone raises a low-pass by about 40 dB at
        // its corner, so a level of 60 dB means the output is growing on its own.
        EXPECT_LT (db, 60.0);
    }
}

TEST (EQAudioSource, BandsBeyondTheCountAreIgnored)
{
    PreparedEQ p;
    // Index 4 is the first one past the four bands. Type, gain and enabling are each tried, as
    // each setter has to check the index itself.
    p.eq.setBandType (4, EQAudioSource::Band::Type::highPass);
    p.eq.setBandGain (4, 12.0f);
    p.eq.setBandEnabled (4, false);
    EXPECT_NEAR (gainAt (p.eq, 50.0), 0.0, 1.0e-4);
}

TEST (EQAudioSource, ReEnabledOrRePreparedBandStartsFromSilentState)
{
    // A resonant low-pass rings after its input stops; disabling and re-enabling it, or the
    // device preparing it again (a rate or buffer change), leaves nothing to ring.
    const std::pair<const char*, std::function<void (EQAudioSource&)>> restarts[] = {
        { "re-enabled", [] (EQAudioSource& eq) { eq.setBandEnabled (0, false); eq.setBandEnabled (0, true); } },
        { "prepared at the same rate", [] (EQAudioSource& eq) { eq.prepareToPlay (blockSize, rate); } },
        { "prepared at another rate", [] (EQAudioSource& eq) { eq.prepareToPlay (blockSize * 2, 44100.0); } },
    };
    for (const auto& [name, restart] : restarts)
    {
        // Two equalizers with the same settings and the same burst, of which only one is
        // restarted. The other shows that there was something left to ring.
        PreparedEQ ringing, restarted;
        for (auto* eq : { &ringing.eq, &restarted.eq })
        {
            // With a Q of 20 at 100 Hz the ringing falls to about a third in Q / (pi * f) = 64 ms,
            // some 3000 samples, so it is still strong in the block after the burst.
            eq->setBandType (0, EQAudioSource::Band::Type::lowPass);
            eq->setBandFrequency (0, 100.0f);
            eq->setBandQValue (0, 20.0f);
        }
        for (auto* eq : { &ringing.eq, &restarted.eq })
        {
            // A single sample of 1 in each channel and silence for the rest of the block: what
            // sounds later can come only from the filter's state.
            juce::AudioBuffer<float> burst (2, blockSize);
            burst.clear();
            burst.setSample (0, 0, 1.0f);
            burst.setSample (1, 0, 1.0f);
            eq->getNextAudioBlock ({ &burst, 0, blockSize });
        }
        // Restarted between the burst and the silent block. The case that prepares for blocks of
        // 512 still gets one of 256, which is within what it was told.
        restart (restarted.eq);

        juce::AudioBuffer<float> a (2, blockSize), b (2, blockSize);
        a.clear();
        b.clear();
        ringing.eq.getNextAudioBlock ({ &a, 0, blockSize });
        restarted.eq.getNextAudioBlock ({ &b, 0, blockSize });
        // Without this check the test would also pass with a filter that never rang.
        EXPECT_GT (a.getMagnitude (0, 0, blockSize), 1.0e-4f) << name;
        // Exactly zero, since a cleared filter fed with zeros has nothing to compute from; a
        // remainder of any size means state was kept.
        EXPECT_EQ (b.getMagnitude (0, 0, blockSize), 0.0f) << name;
    }
}

TEST (EQAudioSource, CascadeMatchesJuceFiltersRunBandAfterBand)
{
    // The stereo cascade must compute exactly what JUCE's own filters give one band at a time,
    // including a unity band that runs in the chain, a disabled band, and blocks of odd sizes.
    using T = EQAudioSource::Band::Type;
    struct Setting { T type; float hz, decibels, q; bool enabled; };
    // Band 1 is a peak of 0 dB, the unity band, and band 2 is the disabled one. They sit between
    // two shelves that do change the sound, so a mistake in the order or in skipping a band
    // reaches the output.
    const Setting settings[] { { T::lowShelf, 120.0f, 4.0f, 0.7f, true }, { T::peak, 900.0f, 0.0f, 2.0f, true },
                               { T::notch, 3000.0f, 0.0f, 5.0f, false }, { T::highShelf, 8000.0f, -6.0f, 0.9f, true } };

    PreparedEQ p;
    std::vector<std::unique_ptr<EQAudioSource::Band>> reference;
    for (std::size_t b = 0; b < 4; ++b)
    {
        const auto& s = settings[b];
        p.eq.setBandType (b, s.type);
        p.eq.setBandFrequency (b, s.hz);
        p.eq.setBandGain (b, s.decibels);
        p.eq.setBandQValue (b, s.q);
        p.eq.setBandEnabled (b, s.enabled);

        // The reference band gets the same values through its fields, so updateCoefficients has to
        // be called by hand once they are set.
        auto band = std::make_unique<EQAudioSource::Band>();
        band->type = s.type;
        band->frequency = s.hz;
        band->gainDecibels = s.decibels;
        band->q = s.q;
        band->prepare ({ rate, (juce::uint32) blockSize, 2 });
        band->updateCoefficients (rate);
        reference.push_back (std::move (band));
    }

    // The fixed seed gives the same noise on every run. The samples lie between -0.8 and 0.8 and
    // differ between the channels.
    juce::Random random (7);
    juce::AudioBuffer<float> buffer (2, 4000), expected;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (channel, i, random.nextFloat() * 1.6f - 0.8f);
    expected.makeCopyOf (buffer);

    int start = 0;
    // The sizes add up to 4000, the whole buffer. 1 and 255 put block borders at odd places, and
    // 1000 and 2424 exceed the 256 samples that were prepared for.
    for (const int size : { 1, 255, 256, 64, 1000, 2424 })
    {
        p.eq.getNextAudioBlock ({ &buffer, start, size });
        // The block refers to the samples of the expected buffer without copying them, so each
        // band below filters what the band before it wrote.
        juce::dsp::AudioBlock<float> block (expected.getArrayOfWritePointers(), 2, (size_t) start, (size_t) size);
        for (std::size_t b = 0; b < 4; ++b)
        {
            if (! settings[b].enabled)
                continue;
            juce::dsp::ProcessContextReplacing<float> context (block);
            // The unity band is marked as bypassed but still processed, whereas the disabled band
            // is left out altogether.
            context.isBypassed = reference[b]->isIdentity();
            reference[b]->process (context);
        }
        start += size;
    }
    // Guards the list of sizes: if it is edited and no longer covers the buffer, the unprocessed
    // rest would compare equal and prove nothing.
    ASSERT_EQ (start, buffer.getNumSamples());

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (channel, i), expected.getSample (channel, i)) << channel << " " << i;
}
