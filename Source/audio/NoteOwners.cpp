/*
 * Keeps numOwned equal to the number of owned slots, since endWhere returns without a scan when it
 * is 0.
 */
#include "audio/NoteOwners.h"

#include <algorithm>

namespace vantorel
{

NoteOwners::NoteOwners (int numSynths)
    : owners ((std::size_t) std::max (numSynths, 0) * notesPerSynth)
{
}

void NoteOwners::noteStarted (int synth, int channel, int key, std::uint64_t group, bool scheduled) noexcept
{
    auto& owner = at (synth, channel, key);
    const bool wasOwned = owner.isSomebody();
    owner = { group, scheduled };
    // Only a change of state counts: size_t (-1) wraps the unsigned sum down by one when an
    // unscheduled note of group 0 clears an owner.
    if (owner.isSomebody() != wasOwned)
        numOwned += wasOwned ? std::size_t (-1) : 1;
}

void NoteOwners::noteEnded (int synth, int channel, int key) noexcept
{
    auto& owner = at (synth, channel, key);
    if (owner.isSomebody())
        --numOwned;
    owner = {};
}

void NoteOwners::clear() noexcept
{
    std::fill (owners.begin(), owners.end(), Owner {});
    numOwned = 0;
}

} // namespace vantorel
