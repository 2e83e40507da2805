// Application entry: command line, logging, start-up lines on standard output,
// the main window and the parent watchdog, and the orderly shutdown.

#include "app/CommandLineProblems.h"
#include "app/ExitCodes.h"
#include "util/CommandLine.h"
#include "util/Configuration.h"
#include "util/LogWriter.h"
#include "app/MainComponent.h"
#include "app/ParentChecker.h"
#include "ui/XServer.h"
#include "util/Log.h"
#include "util/Misc.h"
#include "util/RequestErrors.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace vantorel
{

namespace
{
    /** SIGTERM and SIGHUP end the engine like SIGINT does: the handler only writes to a pipe,
        and a thread of its own reads it and asks the application to quit. Not the message
        loop: it serves a file descriptor only once its message queue is empty, which a host
        switching devices back to back can keep from happening for as long as it goes on. */
    class TerminationSignals : private juce::Thread
    {
    public:
        TerminationSignals() : juce::Thread ("Termination Signals")
        {
            if (pipe (fds) != 0)
                return;
            writeEnd = fds[1];
            startThread();

            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset (&action.sa_mask);
            sigaction (SIGTERM, &action, nullptr);
            sigaction (SIGHUP, &action, nullptr);
        }

        ~TerminationSignals() override
        {
            if (fds[0] < 0)
                return;
            std::signal (SIGTERM, SIG_DFL);
            std::signal (SIGHUP, SIG_DFL);
            writeEnd = -1;
            signalThreadShouldExit();
            [[maybe_unused]] auto written = write (fds[1], "x", 1);
            stopThread (-1);
            close (fds[0]);
            close (fds[1]);
        }

    private:
        void run() override
        {
            while (! threadShouldExit())
            {
                char byte;
                const auto got = read (fds[0], &byte, 1);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0 || threadShouldExit())
                    return;
                // Posts the quit message from here: any thread may.
                juce::JUCEApplicationBase::quit();
            }
        }

        static void onSignal (int)
        {
            const int savedErrno = errno;
            if (writeEnd >= 0)
                [[maybe_unused]] auto written = write (writeEnd, "q", 1);
            errno = savedErrno;
        }

        static inline volatile std::sig_atomic_t writeEnd = -1;
        int fds[2] = { -1, -1 };
    };

    // A longer log file is cut to its last lines at start-up.
    constexpr juce::int64 maxInitialLogFileBytes = 128 * 1024;

    /** The error's text, and for a bad value which member it was and what it held: at start-up
        there is no request beside it to tell. */
    juce::String describeStartupError (const RequestError& error)
    {
        if (const auto* bad = dynamic_cast<const BadParameter*> (&error))
            return bad->asString() + " (" + bad->getName() + ": " + bad->getValue() + ")";
        return error.asString();
    }

    void printLine (const juce::String& text)
    {
        std::cout << text << std::endl;
    }
}

//==============================================================================
class VantorelApp : public juce::JUCEApplication
{
public:
    VantorelApp() = default;

    ~VantorelApp() override
    {
        parentChecker.reset();
        mainWindow.reset();
        windowlessEngine.reset();
        stopLogging();
    }

    const juce::String getApplicationName() override { return "Vantorel"; }
    const juce::String getApplicationVersion() override { return VANTOREL_VERSION; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const juce::String& commandLine) override
    {
        initialised = true;
        logWriter = std::make_unique<LogWriter>();
        juce::Logger::setCurrentLogger (logWriter.get());
        const auto title = getApplicationName() + " " + getApplicationVersion();
        printLine (title);
        printLine ("PID " + juce::String (::getpid()));

        try
        {
            start (commandLine, title);
        }
        catch (const std::exception& e)
        {
            unhandledException (&e, __FILE__, __LINE__);
            failStartup();
        }
        catch (...)
        {
            unhandledException (nullptr, __FILE__, __LINE__);
            failStartup();
        }

        printLine ("Initialization finished");
    }

    void shutdown() override
    {
        // JUCE ends a second instance without initialising it; the host must hear why.
        if (! initialised)
        {
            std::cerr << "Another instance of " << getApplicationName() << " is running; this one exits" << std::endl;
            setApplicationReturnValue (exitAnotherInstance);
            return;
        }

        writeToLog ("Quitting...", logInfo);
        if (parentChecker != nullptr)
            parentChecker->stop();
        mainWindow.reset();
        windowlessEngine.reset();
        signals.reset();
        stopLogging();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override { quit(); }

    void unhandledException (const std::exception* e, const juce::String& sourceFilename, int lineNumber) override
    {
        writeToLog ("FATAL ERROR: unhandled exception at " + sourceFilename + ":" + juce::String (lineNumber), logFatal);
        if (e != nullptr)
            writeToLog (e->what(), logFatal);
    }

    bool isInvisible() const noexcept { return invisible; }

    //==============================================================================
    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& name, Configuration configuration, juce::File audioSettingsFile)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons,
                              false)
        {
            // The peer is made last: switching title bars on a window that already has one
            // would bring it to the front and show it, even when it should stay hidden.
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent (std::move (configuration), std::move (audioSettingsFile)), true);
            setResizable (true, true);
            addToDesktop();
            centreWithSize (getWidth(), getHeight());
        }

        void closeButtonPressed() override
        {
            auto* app = dynamic_cast<VantorelApp*> (JUCEApplication::getInstance());
            if (app != nullptr && app->isInvisible())
                setVisible (false);
            else
                JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    void stopLogging()
    {
        juce::Logger::setCurrentLogger (nullptr);
        logWriter.reset();
    }

    /** A start-up failure none of the defined start-up errors covers: the host must not read it as success. */
    void failStartup()
    {
        setApplicationReturnValue (exitStartupFailure);
        quit();
    }

    void start (const juce::String& commandLine, const juce::String& title)
    {
        const auto arguments = argumentListFrom (getCommandLineParameterArray());

        setUpLogFile (arguments, title);
        if (hasOption (arguments, EngineOption::verbose))
            setLogLevel (logVerbose);
        writeToLog ("Command line: " + commandLine, logVerbose);
        for (const auto& problem : commandLineProblems (arguments))
            writeToLog (problem, logError);

        invisible = hasOption (arguments, EngineOption::invisible);
        signals = std::make_unique<TerminationSignals>();

        const int parentId = stringToInt (optionValue (arguments, EngineOption::parentProcess), 0);
        writeToLog ("Process to track: " + juce::String (parentId), logVerbose);
        if (parentId > 0)
            parentChecker = std::make_unique<ParentChecker> (parentId, *this);

        try
        {
            const auto audioSettingsFile = audioSettingsFileFrom (arguments);
            writeToLog ("Now reading configuration", logVerbose);
            auto configuration = Configuration::fromCommandLine (arguments);
            if (MainComponent::hasDisplay())
            {
                writeToLog ("Creating main window", logVerbose);
                mainWindow = std::make_unique<MainWindow> (title, std::move (configuration), audioSettingsFile);
                if (! invisible)
                    mainWindow->setVisible (true);
            }
            else
            {
                // No window without a display: a window would make JUCE's Desktop, which starts
                // a child process to find a theme for nothing anyone can see.
                writeToLog ("No display: the engine runs without a window", logVerbose);
                windowlessEngine = std::make_unique<MainComponent> (std::move (configuration), audioSettingsFile);
            }
        }
        catch (const RequestError& error)
        {
            // A host must not take an engine that never started for one that quit.
            writeToLog (describeStartupError (error), logError);
            setApplicationReturnValue (exitUnusableConfiguration);
            quit();
        }

        if (parentChecker != nullptr)
            parentChecker->startThread();
    }

    void setUpLogFile (const juce::ArgumentList& arguments, const juce::String& title)
    {
        const auto path = optionValue (arguments, EngineOption::logFile);
        if (path.isEmpty())
            return;

        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        printLine ("Logging to " + file.getFullPathName());
        writeToLog ("juce::Logger set to " + file.getFullPathName(), logInfo);

        // hasWriteAccess alone says yes to root everywhere, even where no file can be made.
        std::unique_ptr<WritableFile> logFile;
        if (file.hasWriteAccess() && (file.existsAsFile() || file.create().wasOk()))
        {
            juce::FileLogger::trimFileSize (file, maxInitialLogFileBytes);
            logFile = std::make_unique<WritableFile> (file, WritableFile::Mode::append);
        }
        if (logFile != nullptr && logFile->isOpen())
        {
            auto fileWriter = std::make_unique<LogWriter> (std::move (logFile));
            juce::Logger::setCurrentLogger (fileWriter.get());
            logWriter = std::move (fileWriter);   // the previous one writes out what it holds
            writeRawToLog (title);
        }
        else
        {
            writeToLog ("ERROR: specified log file is not writable!", logInfo);
        }
    }

    static juce::File audioSettingsFileFrom (const juce::ArgumentList& arguments)
    {
        juce::File file;
        if (hasOption (arguments, EngineOption::audioSettings))
        {
            const auto path = optionValue (arguments, EngineOption::audioSettings);
            if (path.isEmpty())
                throw RequestError ("--audio-settings needs a file name");
            file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
        }

        if (file.getFullPathName().isNotEmpty())
            writeToLog ("Storing audio settings in " + file.getFullPathName(), logInfo);
        else
            writeToLog ("No audio settings file given, won't load or store audio settings", logInfo);
        return file;
    }

    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<MainComponent> windowlessEngine;
    std::unique_ptr<LogWriter> logWriter;
    std::unique_ptr<ParentChecker> parentChecker;
    bool invisible = false;
    std::unique_ptr<TerminationSignals> signals;
    bool initialised = false;
};

//==============================================================================
static juce::JUCEApplicationBase* createVantorelApp() { return new VantorelApp(); }

} // namespace vantorel

int main (int argc, char* argv[])
{
    using namespace vantorel;

    // Answered as command-line programs answer them: before any engine, lock or device.
    const auto arguments = argumentListFrom (juce::StringArray (argv + 1, argc - 1));
    if (hasOption (arguments, EngineOption::help) || hasOption (arguments, EngineOption::version))
    {
        std::cout << (hasOption (arguments, EngineOption::help) ? EngineOption::usage() : juce::String ("Vantorel " VANTOREL_VERSION "\n"));
        return exitNormally;
    }

    // A JACK client would otherwise try to start a server of its own when none runs.
    setenv ("JACK_NO_START_SERVER", "1", 0);
    // A host that closes our standard output or error must not kill the engine: a failed
    // write is only a failed write.
    std::signal (SIGPIPE, SIG_IGN);
    // Before JUCE connects to the X server and looks the window manager's atoms up.
    internWindowManagerAtoms();
    juce::JUCEApplicationBase::createInstance = &createVantorelApp;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
