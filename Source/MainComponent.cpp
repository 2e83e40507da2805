#include "MainComponent.h"

MainComponent::MainComponent (Configuration config, juce::File settingsFile)
    : configuration (std::move (config)), audioSettingsFile (std::move (settingsFile))
{
    setSize (520, 420);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}
