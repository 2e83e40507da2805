/*
 * Turns each request into a command for the audio thread and reports back whether it was
 * delivered. Slot requests share one path: loading decodes or streams the file and hands the
 * source to loadSource, while rewind and unload go straight to sendSlotSourceChange, which sends
 * through the channel. Recordings and tuning make their own commands. Slot and recording requests
 * wait for the audio thread, tuning does not. The slot's file and the recorder's file are noted
 * only after delivery, so a dropped command leaves them as they were.
 */
#include "audio/AudioRequests.h"

#include "util/Log.h"

namespace vantorel
{

namespace
{
    // About 743 ms of sound at 44100 Hz (32768 / 44100).
    constexpr int readAheadSamples = 32768;
    constexpr int offlineReadBufferBytes = 1 << 16;
    constexpr const char* audioThreadBusy = "Audio thread busy";
}

AudioRequests::AudioRequests (Parts requestParts) : parts (requestParts)
{
    // Without registered formats createReaderFor would find no reader and every load would fail.
    formatManager.registerBasicFormats();
}

juce::Result AudioRequests::loadAudioFile (std::uint64_t slotNumber, const juce::File& file, double positionMs, double memoryLimitMs)
{
    if (slotNumber >= numSlots())
        return juce::Result::fail ("Bad slot");
    // Both ends are accepted: 0 streams any file that has samples, and 10000 lets at most ten
    // seconds of sound be held in memory.
    if (memoryLimitMs < 0.0 || memoryLimitMs > 10000.0)
        return juce::Result::fail ("Bad memory limit");

    // A file that cannot be opened or decoded leaves the slot empty instead of keeping its former
    // file. The caller gets the reading error, whatever becomes of the unload. Bad arguments
    // return earlier and leave the slot alone.
    auto unloadedFor = [this, slotNumber] (const char* failure)
    {
        unloadAudioFile (slotNumber);
        return juce::Result::fail (failure);
    };

    std::unique_ptr<juce::InputStream> stream = file.createInputStream();
    if (stream == nullptr)
        return unloadedFor ("File is not readable");
    // An offline render reads streamed files block by block on its own thread: one read of
    // the disk per block and slot would cost more than the slot's sound itself.
    if (parts.offline)
        stream = std::make_unique<juce::BufferedInputStream> (stream.release(), offlineReadBufferBytes, true);
    std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (std::move (stream)));
    if (reader == nullptr)
        return unloadedFor ("Could not read audio file");

    const double readerRate = reader->sampleRate;
    // 441000 samples at 44100 Hz give 10000 ms, which a limit of 10000 still takes into memory.
    const float lengthMs = (float) reader->lengthInSamples * 1000.0f / (float) readerRate;
    std::unique_ptr<juce::PositionableAudioSource> source;
    bool heldInMemory = false;

    if (memoryLimitMs >= (double) lengthMs && reader->numChannels <= 2)
    {
        writeToLog ("Loading file into memory", logDebug);
        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> data (2, length);
        reader->read (&data, 0, length, 0, true, true);
        // A mono file is doubled so that it sounds on both sides.
        if (reader->numChannels == 1)
            data.copyFrom (1, 0, data, 0, 0, length);
        // The source copies the samples (first flag), because data ends with this block; the
        // second flag turns looping off.
        source = std::make_unique<juce::MemoryAudioSource> (data, true, false);
        heldInMemory = true;
    }
    else
    {
        // The source now owns the reader, and through it the open file, for as long as it streams.
        source = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    }

    return loadSource (slotNumber, std::move (source), file, readerRate, heldInMemory, positionMs);
}

juce::Result AudioRequests::loadSource (std::uint64_t slotNumber, std::unique_ptr<juce::PositionableAudioSource> source,
                                          const juce::File& file, double sourceRate, bool heldInMemory, double positionMs)
{
    if (slotNumber >= numSlots())
        return juce::Result::fail ("Bad slot");

    // Streamed files are read ahead on the file reader thread so that the disk is never read
    // on the audio thread; files in memory, and everything in an offline render, are read directly.
    const bool readAhead = ! heldInMemory && ! parts.offline;
    // The unchecked access and the narrowing to int rely on the range check above.
    auto& slot = *parts.slots.getUnchecked ((int) slotNumber);
    const auto sent = sendSlotSourceChange (slotNumber, true, positionMs, [&] (SlotSourceChange& change)
    {
        // Made under the delivery lock: the transport's rate cannot change meanwhile.
        auto* plain = source.get();
        // The plain pointer is taken beforehand because the call also moves source away, leaving
        // it empty.
        change.chain = slot.transport.makeChain (plain, std::move (source), readAhead ? readAheadSamples : 0,
                                                 readAhead ? &parts.fileReaderThread : nullptr, sourceRate, 2);
    });
    if (sent.wasOk())
        slot.setFile (file, heldInMemory);
    return sent;
}

juce::Result AudioRequests::rewindAudioFile (std::uint64_t slotNumber, double positionMs)
{
    if (slotNumber >= numSlots())
        return juce::Result::fail ("Bad slot");
    // With replace false and no chain maker, the slot keeps the source it has and only its
    // position changes.
    return sendSlotSourceChange (slotNumber, false, positionMs, {});
}

juce::Result AudioRequests::unloadAudioFile (std::uint64_t slotNumber)
{
    if (slotNumber >= numSlots())
        return juce::Result::fail ("Bad slot");
    // Replacing without a chain maker sends an empty chain, which removes the source; the negative
    // position asks for no move.
    const auto sent = sendSlotSourceChange (slotNumber, true, -1.0, {});
    if (sent.wasOk())
        parts.slots.getUnchecked ((int) slotNumber)->setFile ({}, false);
    return sent;
}

juce::Result AudioRequests::sendSlotSourceChange (std::uint64_t slotNumber, bool replace, double positionMs,
                                                    const std::function<void (SlotSourceChange&)>& makeChain)
{
    auto change = std::make_unique<SlotSourceChange>();
    change->slot = slotNumber;
    change->replace = replace;
    // Requests count in milliseconds, the command in seconds: 1500 becomes 1.5, and the -1 of an
    // unload stays negative.
    change->positionSeconds = positionMs / 1000.0;

    // The lambda gives its command away, so it can run only once; toAudio keeps to that even when
    // it retries a full queue.
    const auto delivered = parts.channel.toAudio ([&]() -> std::unique_ptr<AudioCommand>
    {
        if (makeChain)
            makeChain (*change);
        return std::move (change);
    }, CommandChannel::Reply::waits);
    // Delivered does not always mean applied: when the wait runs out, the command stays queued and
    // this still returns ok.
    return delivered ? juce::Result::ok() : juce::Result::fail (audioThreadBusy);
}

juce::Result AudioRequests::initRecording (const juce::File& file, RecordingMode mode, unsigned int channel,
                                             const juce::StringPairArray& metadata)
{
    // Kept apart from the command, which belongs to the audio side once sent; the refusal is read
    // from it afterwards.
    std::shared_ptr<CommandReceipt> receipt;
    juce::Result made = juce::Result::ok();
    const auto delivered = parts.channel.toAudio ([&]() -> std::unique_ptr<AudioCommand>
    {
        std::unique_ptr<RecordingFileChange> change;
        made = parts.recorder.makeWriter (file, mode, channel, metadata, parts.clock.getSampleRate(), change);
        if (change != nullptr)
            receipt = change->receipt;
        return change;   // none: nothing to send
    }, CommandChannel::Reply::waits);

    // Must come before receipt is used: with no command made, toAudio returns true and receipt is
    // still null.
    if (made.failed())
        return made;
    if (! delivered)
        return juce::Result::fail (audioThreadBusy);
    if (receipt->refused)
        return juce::Result::fail ("already recording");
    parts.recorder.setRecordingFile (file);
    return juce::Result::ok();
}

juce::Result AudioRequests::setMasterTuning (float hz)
{
    if (! MasterTuningRange::contains (hz))
    {
        writeRawToLog ("Master tuning out of range: " + juce::String (hz));
        return juce::Result::fail ("Master tuning out of range");
    }
    // Success here means queued or applied, since nobody waits for the block that takes it up.
    const auto delivered = parts.channel.toAudio ([hz]() -> std::unique_ptr<AudioCommand> { return std::make_unique<MasterTuningChange> (hz); },
                                                  CommandChannel::Reply::doesNotWait);
    return delivered ? juce::Result::ok() : juce::Result::fail (audioThreadBusy);
}

} // namespace vantorel
