/*
 * Streams a source through a ring: readNextBufferChunk fills it on the background thread,
 * getNextAudioBlock copies out of it, and they meet through the published span, the play position
 * and a generation number. Source sample p sits at ring index p % ringSize, so no separate read or
 * write index is kept. A span counts only while its generation is the current one; a seek the ring
 * cannot serve raises that number, and blocks are silent until the reader publishes a span for it.
 * prepareToPlay must come first: it sizes the ring and registers the reader.
 */
#include "slots/PatchedBufferingAudioSource.h"

namespace vantorel
{

namespace
{
    constexpr int chunkSize = 2048;
    // The reader leaves this much of the ring behind the play position untouched, so that
    // a seek kept by the ring (at most keptBackwardSeek back) still finds its samples.
    constexpr int readerBackMargin = 2 * PatchedBufferingAudioSource::keptBackwardSeek;
    // Idle, the reader still looks every few milliseconds: a seek on the audio thread wakes nobody.
    constexpr int readIntervalMs = 1, idleIntervalMs = 5;
}

PatchedBufferingAudioSource::PatchedBufferingAudioSource (juce::PositionableAudioSource* s, juce::TimeSliceThread& thread,
                                                          bool deleteSourceWhenDeleted, int samplesToBuffer,
                                                          int channels, bool prefillBuffer)
    : source (s, deleteSourceWhenDeleted),
      backgroundThread (thread),
      numberOfSamplesToBuffer (std::max (1024, samplesToBuffer)),
      numberOfChannels (channels),
      prefill (prefillBuffer)
{
    jassert (source != nullptr);
}

PatchedBufferingAudioSource::~PatchedBufferingAudioSource()
{
    // The thread's client list holds a plain pointer to this object, so it has to be unregistered
    // before the members go.
    releaseResources();
}

//==============================================================================
PatchedBufferingAudioSource::ValidRange PatchedBufferingAudioSource::loadValidRange() const noexcept
{
    // A record is torn only if the reader published twice more while it was being read; the
    // newest one is then whole.
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        const auto& record = rangeRecords[currentRangeRecord.load (std::memory_order_acquire)];
        const auto before = record.sequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        const ValidRange range { record.start.load (std::memory_order_relaxed), record.end.load (std::memory_order_relaxed),
                                 record.generation.load (std::memory_order_relaxed) };
        // Keeps the field loads ahead of the second look at the sequence: an unchanged even number
        // proves that all three fields come from one publication.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (record.sequence.load (std::memory_order_relaxed) == before)
            return range;
    }
    // The retries are bounded so that the audio thread cannot spin here; its callers then fall
    // back on lastSeenRange.
    return { 0, 0, unpublished };
}

void PatchedBufferingAudioSource::publishValidRange (ValidRange range) noexcept
{
    // Into the record nobody is pointed at, then point at it: the published one stays whole
    // however long the reader is held up in between.
    const auto next = currentRangeRecord.load (std::memory_order_relaxed) ^ 1u;
    auto& record = rangeRecords[next];
    const auto sequence = record.sequence.load (std::memory_order_relaxed);
    record.sequence.store (sequence + 1, std::memory_order_relaxed);
    // Orders the odd sequence before the fields, so a loader that picks up a new field also finds
    // the sequence changed and retries.
    std::atomic_thread_fence (std::memory_order_release);
    record.start.store (range.start, std::memory_order_relaxed);
    record.end.store (range.end, std::memory_order_relaxed);
    record.generation.store (range.generation, std::memory_order_relaxed);
    record.sequence.store (sequence + 2, std::memory_order_release);
    currentRangeRecord.store (next, std::memory_order_release);
}

void PatchedBufferingAudioSource::startNewGeneration (juce::int64 position) noexcept
{
    // The position goes first: through the release on generation, a reader that sees the new
    // number also sees this position or a later one.
    nextPlayPos.store (position, std::memory_order_relaxed);
    furthestRendered = position;
    // The reserved value is stepped over: from 0xfffffffe the first add gives 0xffffffff and the
    // second wraps to 0.
    if (generation.fetch_add (1, std::memory_order_release) + 1 == unpublished)
        generation.fetch_add (1, std::memory_order_release);
    wakeRequested.store (true, std::memory_order_release);
}

//==============================================================================
void PatchedBufferingAudioSource::prepareToPlay (int samplesPerBlockExpected, double newSampleRate)
{
    const int ringSize = std::max (samplesPerBlockExpected * 2, numberOfSamplesToBuffer);

    if (isPrepared && std::abs (newSampleRate - sampleRate) < 1.0e-6 && buffer.getNumSamples() == ringSize)
        return;

    // Unregistering waits for a running slice, and that slice may want callbackLock, so doing this
    // with the lock held could deadlock.
    backgroundThread.removeTimeSliceClient (this);

    {
        const juce::ScopedLock sl (callbackLock);
        isPrepared = true;
        sampleRate = newSampleRate;
        source->prepareToPlay (samplesPerBlockExpected, newSampleRate);
        buffer.setSize (numberOfChannels, ringSize);
        buffer.clear();
        wasSourceLooping = source->isLooping();
        startNewGeneration (nextPlayPos.load());
        // This empty span has the current generation but contains no position, so the reader's
        // first pass starts afresh at the play position.
        publishValidRange ({ 0, 0, generation.load() });
    }

    backgroundThread.addTimeSliceClient (this);

    // A quarter of a second, but at most half the ring: at 44100 Hz with a ring of 32768, min
    // (11025, 16384) = 11025 samples. Without prefill the loop runs once and returns after about 5
    // ms, whatever has been read.
    const auto wanted = std::min ((juce::int64) (newSampleRate / 4), (juce::int64) ringSize / 2);
    do
    {
        backgroundThread.moveToFrontOfQueue (this);
        juce::Thread::sleep (5);
    }
    while (prefill && loadValidRange().end - nextPlayPos.load() < wanted);
}

void PatchedBufferingAudioSource::releaseResources()
{
    backgroundThread.removeTimeSliceClient (this);

    const juce::ScopedLock sl (callbackLock);
    // With no samples in the ring, getNextAudioBlock renders silence and readNextBufferChunk gives
    // up, until the next prepareToPlay.
    buffer.setSize (numberOfChannels, 0);
    publishValidRange ({ 0, 0, generation.load() });
    if (isPrepared)
        source->releaseResources();
    isPrepared = false;
}

//==============================================================================
void PatchedBufferingAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // While the reader is in the middle of publishing, the span last seen still holds: the
    // reader never overwrites samples a kept play position can reach.
    auto range = loadValidRange();
    if (range.generation == unpublished)
        range = lastSeenRange;
    else
        lastSeenRange = range;

    const auto position = nextPlayPos.load (std::memory_order_relaxed);
    const int n = info.numSamples;
    const int ringSize = buffer.getNumSamples();

    // The overlap of block and span: position 1000, 512 samples and a span of 1100 to 1400 give
    // 100 silent, 300 copied and 112 silent.
    const auto start = std::max (range.start, position);
    const auto end = std::min (range.end, position + n);

    if (ringSize == 0 || range.generation != generation.load (std::memory_order_relaxed) || start >= end)
    {
        info.clearActiveBufferRegion();
    }
    else
    {
        auto& out = *info.buffer;
        const int head = (int) (start - position), length = (int) (end - start), tail = n - head - length;
        if (head > 0)
            out.clear (info.startSample, head);
        if (tail > 0)
            out.clear (info.startSample + head + length, tail);

        const int channels = std::min (numberOfChannels, out.getNumChannels());
        const int ringStart = (int) (start % ringSize);
        // Up to the ring's end, the rest from index 0: in a ring of 32768, 512 samples from index
        // 32700 split into 68 and 444.
        const int first = std::min (length, ringSize - ringStart);
        // Through the ring's raw channels: AudioBuffer::copyFrom would read the ring's is-clear
        // flag, which the reader thread writes with every chunk.
        for (int channel = 0; channel < channels; ++channel)
        {
            const float* ring = buffer.getReadPointer (channel);
            float* destination = out.getWritePointer (channel, info.startSample + head);
            juce::FloatVectorOperations::copy (destination, ring + ringStart, first);
            if (first < length)
                juce::FloatVectorOperations::copy (destination + first, ring, length - first);
        }
        for (int channel = channels; channel < out.getNumChannels(); ++channel)
            out.clear (channel, info.startSample, n);
    }

    // Silence or not, time goes on: a late read never shifts what follows.
    nextPlayPos.store (position + n, std::memory_order_release);
    furthestRendered = std::max (furthestRendered, position + n);
}

void PatchedBufferingAudioSource::setNextReadPosition (juce::int64 newPosition)
{
    auto range = loadValidRange();
    if (range.generation == unpublished)
        range = lastSeenRange;
    // The limit counts from the furthest rendered position, not the current one, so repeated short
    // seeks back cannot add up past what the reader keeps. With furthestRendered at 10000, a seek
    // to 7952 can stay in the ring, while 7951 starts a new generation.
    const bool ringServesIt = range.generation == generation.load (std::memory_order_relaxed)
                           && newPosition >= range.start && newPosition < range.end
                           && newPosition >= furthestRendered - keptBackwardSeek;
    if (ringServesIt)
        nextPlayPos.store (newPosition, std::memory_order_release);
    else
        startNewGeneration (newPosition);
}

juce::int64 PatchedBufferingAudioSource::getNextReadPosition() const
{
    const auto position = nextPlayPos.load();
    const auto length = source->getTotalLength();
    // The play position counts on through the loops: 2500 in a looping source of 1000 samples is
    // reported as 500.
    return source->isLooping() && position > 0 && length > 0 ? position % length : position;
}

void PatchedBufferingAudioSource::wakeReader()
{
    // Cleared before the reader is moved up, so a seek that arrives afterwards leaves its own
    // request standing.
    wakeRequested.store (false);
    backgroundThread.moveToFrontOfQueue (this);
}

bool PatchedBufferingAudioSource::waitUntilBuffered (juce::int64 position, int length, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto range = loadValidRange();
        if (range.generation == generation.load() && range.start <= position && range.end >= position + length)
            return true;
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        backgroundThread.moveToFrontOfQueue (this);
        juce::Thread::sleep (1);
    }
}

//==============================================================================
int PatchedBufferingAudioSource::useTimeSlice()
{
    return readNextBufferChunk() ? readIntervalMs : idleIntervalMs;
}

bool PatchedBufferingAudioSource::readNextBufferChunk()
{
    const juce::ScopedLock sl (callbackLock);
    const int ringSize = buffer.getNumSamples();
    if (ringSize == 0)
        return false;

    // Loaded before the position, the reverse of the order in startNewGeneration. If a seek falls
    // after this load, the chunk is published under the old number, the renderer ignores it, and
    // the next pass starts over.
    const auto wantedGeneration = generation.load (std::memory_order_acquire);
    const auto s = std::max ((juce::int64) 0, nextPlayPos.load (std::memory_order_acquire));
    // Filling up to e overwrites samples older than e - ringSize, which is s - 4100, so the margin
    // survives. With a ring of 32768 and s at 10000, e is 38668.
    const auto e = s + ringSize - 4 - readerBackMargin;
    auto range = loadValidRange();

    // Looping decides what lies past the source's end, so a change empties the span and forces a
    // fresh read.
    if (wasSourceLooping != source->isLooping())
    {
        wasSourceLooping = source->isLooping();
        range = { 0, 0, wantedGeneration };
    }

    juce::int64 readStart, readEnd;
    if (range.generation != wantedGeneration || s < range.start || s >= range.end)
    {
        readStart = s;
        readEnd = std::min (e, s + chunkSize);
        range = { s, s, wantedGeneration };
        // The empty span goes out before the ring is overwritten, so that the old span no longer
        // vouches for those samples.
        publishValidRange (range);
    }
    else if (e - range.end > 512)
    {
        // Small gaps wait: with e at 38668, an end of 38200 leaves 468 and reads nothing, while
        // 38000 leaves 668 and reads them all.
        readStart = range.end;
        readEnd = std::min (e, range.end + chunkSize);
        // Samples from readerBackMargin behind s on stay in the ring: the chunk overwrites older ones.
        range.start = std::max (range.start, s - readerBackMargin);
        publishValidRange (range);
    }
    else
    {
        return false;
    }

    const int length = (int) (readEnd - readStart);
    const int offset = (int) (readStart % ringSize);
    const int first = std::min (length, ringSize - offset);
    readBufferSection (readStart, first, offset);
    if (first < length)
        readBufferSection (readStart + first, length - first, 0);

    range.end = readEnd;
    // The end moves only now: the release stores in publishValidRange make the samples visible
    // before the span that covers them.
    publishValidRange (range);
    return true;
}

void PatchedBufferingAudioSource::readBufferSection (juce::int64 start, int length, int bufferOffset)
{
    if (source->getNextReadPosition() != start)
        source->setNextReadPosition (start);

    const juce::AudioSourceChannelInfo info (&buffer, bufferOffset, length);
    source->getNextAudioBlock (info);
}

} // namespace vantorel
