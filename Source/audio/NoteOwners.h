#pragma once
// Which group started each sounding note, per synth, channel and key, so that muting or
// cancelling a group can end the notes its events started (their note-offs are dropped
// with the group's other events) and a scheduler reset can end the notes that scheduled
// events started. All room is allocated at construction. Audio thread only.

#include "events/ExtendedMidiMessage.h"

#include <cstdint>
#include <vector>

namespace vantorel
{

class NoteOwners
{
public:
    explicit NoteOwners (int numSynths);

    /** A note-on: remembers its starter. Notes of group 0 that were not scheduled are
        nobody's and only clear an earlier owner. */
    void noteStarted (int synth, int channel, int key, std::uint64_t group, bool scheduled) noexcept;
    void noteEnded (int synth, int channel, int key) noexcept;
    void clear() noexcept;

    /** Calls endNote (synth, channel, key) for every note the group started, and forgets them. */
    template <typename EndNote>
    void endGroup (std::uint64_t group, EndNote&& endNote)
    {
        endWhere ([group] (const Owner& o) { return o.group == group; }, endNote);
    }

    /** Calls endNote (synth, channel, key) for every note a scheduled event started. */
    template <typename EndNote>
    void endScheduled (EndNote&& endNote)
    {
        endWhere ([] (const Owner& o) { return o.scheduled; }, endNote);
    }

private:
    struct Owner
    {
        std::uint64_t group = 0;
        bool scheduled = false;
        bool isSomebody() const noexcept { return group != 0 || scheduled; }
    };

    static constexpr int notesPerSynth = Midi::numNotes;

    template <typename Matches, typename EndNote>
    void endWhere (Matches&& matches, EndNote& endNote)
    {
        if (numOwned == 0)
            return;
        for (std::size_t i = 0; i < owners.size(); ++i)
        {
            if (owners[i].isSomebody() && matches (owners[i]))
            {
                owners[i] = {};
                --numOwned;
                const int note = (int) (i % notesPerSynth);
                endNote ((int) (i / notesPerSynth), note / Midi::numKeys, note % Midi::numKeys);
            }
        }
    }

    Owner& at (int synth, int channel, int key) noexcept
    {
        return owners[(std::size_t) synth * notesPerSynth + (std::size_t) (channel * Midi::numKeys + key)];
    }

    std::vector<Owner> owners;
    std::size_t numOwned = 0;
};

} // namespace vantorel
