#include "WindowContent.h"

#include "Utilities/Misc.h"

WindowContent::WindowContent (juce::Component& c, juce::AudioDeviceManager& manager)
    : content (c), deviceManager (manager)
{
}

bool WindowContent::hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

bool WindowContent::doOnMessageThread (std::function<void()> action)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return false;
    if (messageManager->isThisTheMessageThread())
    {
        action();
        return true;
    }

    struct Call
    {
        std::function<void()> action;
        juce::WaitableEvent done;
    };
    auto call = std::make_shared<Call>();
    call->action = std::move (action);
    if (! juce::MessageManager::callAsync ([call] { call->action(); call->done.signal(); }))
        return false;

    // Waiting in slices: the message thread may be busy shutting the engine down, waiting
    // for this very thread to end.
    while (! call->done.wait (50))
        if (shuttingDown || juce::MessageManager::getInstance()->hasStopMessageBeenSent())
            return false;
    return true;
}

void WindowContent::playTestSound()
{
    deviceManager.playTestSound();
}

void WindowContent::doWindowAction (const char* name, std::function<void()> action)
{
    if (hasDisplay())
        doOnMessageThread (std::move (action));
    else
        writeToLog ("No display: " + juce::String (name) + " does nothing", logInfo);
}

void WindowContent::bringToFront()
{
    doWindowAction ("bringToFront", [this]
    {
        juce::Process::makeForegroundProcess();
        if (auto* window = content.getTopLevelComponent())
        {
            window->setVisible (true);
            window->toFront (false);
        }
    });
}

void WindowContent::hide()
{
    doWindowAction ("hide", [this]
    {
        if (auto* window = content.getTopLevelComponent())
            window->setVisible (false);
    });
}

void WindowContent::showSettings (bool showMidiInputs)
{
    doWindowAction ("showSettings", [this, showMidiInputs]
    {
        juce::Process::makeForegroundProcess();
        auto selector = std::make_unique<juce::AudioDeviceSelectorComponent> (deviceManager, 0, 512, 1, 512,
                                                                              showMidiInputs, false, false, false);
        selector->setSize (400, 600);

        juce::DialogWindow::LaunchOptions options;
        options.dialogTitle = juce::translate ("Audio Settings");
        options.dialogBackgroundColour = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        options.content.setOwned (selector.release());
        options.useNativeTitleBar = true;
        options.resizable = true;
        options.launchAsync();
    });
}

void WindowContent::paint (juce::Graphics& g)
{
    g.fillAll (content.getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}
