"""A host's client of the Vantorel engine over its ZeroMQ protocol (python3-zmq alone).

    from vantorel import Engine
    with Engine.start("build/bin/Vantorel") as engine:
        print(engine.version())

Requests and replies are typed from the protocol schema (vantorel.protocol, generated);
a request that breaks the schema raises RequestInvalid before it is sent, an error reply
raises EngineError."""
from .engine import (DEVICE_COMMANDS, CurveKeys, Engine, EngineError, EngineTimeout, Message, Republished,
                     ScheduledString, Song, classify, is_engine_message)
from .protocol import ENGINE_MESSAGE_NAMES, EngineMessage, Event, JsonValue, Request
from .validation import RequestInvalid, check_request

__all__ = ["CurveKeys", "DEVICE_COMMANDS", "ENGINE_MESSAGE_NAMES", "Engine", "EngineError", "EngineMessage",
           "EngineTimeout", "Event", "JsonValue", "Message", "Republished", "Request", "RequestInvalid",
           "ScheduledString", "Song", "check_request", "classify", "is_engine_message"]
