#pragma once
// The engine's one answer to a block longer than it was prepared for (a JACK server changed
// its buffer size; the device restarts soon after): the block is rendered in pieces of the
// prepared size, which is all the synths, the slots' resamplers and the mixing room are made
// for. Nothing on the audio thread grows. Audio thread; no allocation.

#include <algorithm>

namespace vantorel
{

/** Calls render (start, length) for consecutive pieces of at most prepared samples covering
    numSamples; one piece when nothing is prepared yet (prepared 0). */
template <typename Render>
void renderInPreparedPieces (int numSamples, int prepared, Render&& render) noexcept
{
    const int piece = prepared > 0 ? prepared : numSamples;
    for (int start = 0; start < numSamples; start += piece)
        render (start, std::min (piece, numSamples - start));
}

} // namespace vantorel
