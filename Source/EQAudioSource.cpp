#include "EQAudioSource.h"

#include "Json.h"

EQAudioSource::Band::Type EQAudioSource::Band::typeFromString (const std::string& name)
{
    for (std::size_t i = 0; i < typeNames.size(); ++i)
        if (name == typeNames[i])
            return static_cast<Type> (i);
    throw RequestError ("Unknown band type " + name);
}
