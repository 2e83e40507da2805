#pragma once
// The engine facade: owns the audio graph and the scheduler, serves the engine commands
// on the responder thread, turns JSON into scheduled events and formats what the engine
// publishes. On its own it is a complete engine without window or sockets: its publish
// operations write to the log. The main component derives from it to publish on the
// socket and to carry out the window actions.

#include "control/CommandTable.h"
#include "util/Configuration.h"
#include "audio/MainAudioSource.h"
#include "control/Responder.h"
#include "events/Scheduler.h"

#include <memory>
#include <utility>
#include <vector>
#include <string>

namespace vantorel
{

class Vantorel : public Responder
{
public:
    using Mode = MainAudioSource::Mode;

    /** Builds the audio source (throws FileDoesNotExist for an unloadable SoundFont) and starts the
        scheduler. Every slot holds one of each effect of the registry, whose events and commands
        the engine reads from its forms; the registry must outlive the engine. */
    Vantorel (Configuration configuration, Mode mode, const EffectRegistry& effects = builtInEffects());
    ~Vantorel() override;

    /** Responder thread: one request, one reply. Throws RequestError subclasses for bad input. */
    std::string handleCommand (const std::string& command, const JsonValue& request) override;

    // Publishing: the base writes the text to the log. Any thread.
    virtual bool publish (const std::string& message, bool dontBlock);
    virtual bool publish (const char* data, int length, bool dontBlock);
    virtual bool publish (const char* text, bool dontBlock);

    // Application and window actions; the base only logs (quit asks JUCE to quit).
    virtual void quit();
    virtual void playTestSound();
    virtual void debugDump();
    virtual void bringToFront();
    virtual void hide();
    virtual void showSettings (bool showMidiInputs);

    /** Reads one event or an array of them and schedules each at its time + offset. */
    void schedule (const JsonValue& events, double offset);
    /** Every event at its time + offset + now, with one now for all; returns that now. */
    double scheduleRelative (const JsonValue& events, double offset);
    double scheduleRelative (const juce::Array<ScheduledEvent>& events, double offset);
    /** Any thread: the group's events are dropped, wherever they wait, and the notes they started
        end. A later time only drops the group's events from the scheduler when it sees the marker. */
    void cancelGroup (std::uint64_t group, double time);
    /** Any thread: every synth silenced at the start of the next block, whatever is scheduled. */
    void allSoundOff();

    /** Renders the events (times from 0 at the start of the file) and the audio files, each loaded
        into its slot, into a stereo 16-bit WAV file, on a private audio source and scheduler, faster
        than real time, publishing progress. Responder thread; the live engine keeps running. A
        render that fails leaves no file behind. Throws the event reader's errors. */
    juce::Result renderToFile (const JsonValue& events, const std::vector<std::pair<int, juce::File>>& audioFiles,
                               const juce::File& outputFile, double lengthMs, double sampleRate);

    /** {"msg":"midi","data":<signed packed>,"time":<engine ms, 2 decimals>} without blocking. */
    void publishMidiMessage (std::uint32_t packedMessage);
    /** Publishes a scheduled string or notification of the audio side; the outgoing thread calls it. */
    void handleScheduledString (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                std::string_view error = {});

    MainAudioSource& getAudioSource() noexcept { return audioSource; }
    Scheduler& getScheduler() noexcept { return *scheduler; }
    /** Any thread: drops every pending event and ends the notes scheduled events started. */
    void resetSchedulerEndingItsNotes();
    const Configuration& getConfiguration() const noexcept { return configuration; }

    /** The command dispatch. Owners add their device commands on the message thread, before the
        responder thread starts; it only reads the table. */
    CommandTable& getCommandTable() noexcept { return commands; }

protected:
    /** Stops the scheduler thread and the outgoing message thread, so that nothing publishes any
        more. An owner whose publish path dies before this base calls it first. Idempotent. */
    void stopEngineThreads();

private:
    void registerCommands();
    /** set<Effect> for each effect of the registry, in the setCompressor command's form. */
    void registerEffectCommands();
    std::string setEffect (std::size_t effect, const JsonValue& request);

    std::string midi (const JsonValue&);
    std::string allSoundOffCommand (const JsonValue&);
    std::string scheduleCommand (const JsonValue&);
    std::string scheduleRelativeCommand (const JsonValue&);
    std::string cancelGroupCommand (const JsonValue&);
    std::string scheduleFunction (const JsonValue&);
    std::string initAudioRecording (const JsonValue&);
    std::string loadAudioFile (const JsonValue&);
    std::string unloadAudioFile (const JsonValue&);
    std::string loadedAudioFiles (const JsonValue&);
    std::string bounce (const JsonValue&);
    std::string setEQ (const JsonValue&);
    std::string setCompressor (const JsonValue&);
    std::string quitCommand (const JsonValue&);
    std::string playTestSoundCommand (const JsonValue&);
    std::string bringToFrontCommand (const JsonValue&);
    std::string hideCommand (const JsonValue&);
    std::string showSettingsCommand (const JsonValue&);
    std::string dump (const JsonValue&);
    std::string resetScheduler (const JsonValue&);
    std::string setMasterTuning (const JsonValue&);
    std::string config (const JsonValue&);
    std::string version (const JsonValue&);
    std::string echo (const JsonValue&);

    void toAudioMidi (std::uint32_t packed, int synth, bool publishIt);
    /** The request's "slot"; without one, the last slot. */
    std::uint64_t requestedSlot (const JsonValue& request) const;
    /** The same slot as an event holds it, in one byte (as the event reader does). */
    std::uint8_t requestedEventSlot (const JsonValue& request) const;
    static std::string notImplemented (const char* operation);

    const Configuration configuration;
    const EffectRegistry& effects;
    MainAudioSource audioSource;
    std::unique_ptr<Scheduler> scheduler;
    CommandTable commands;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Vantorel)
};

} // namespace vantorel
