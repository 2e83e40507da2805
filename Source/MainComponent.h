#pragma once
// Content of the main window and composition root of the engine. Built and
// destroyed on the message thread inside the main window.

#include "Configuration.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent : public juce::Component
{
public:
    MainComponent (Configuration configuration, juce::File audioSettingsFile);
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;

    const Configuration& getConfiguration() const noexcept { return configuration; }

private:
    const Configuration configuration;
    const juce::File audioSettingsFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
