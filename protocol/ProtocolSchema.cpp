/*
 * Checks protocol messages against the JSON schema compiled into the program, and turns
 * RapidJSON's bare verdict into a complaint a person can act on. Each public check picks a
 * definition for the message, often with a narrower one beside it, and hands both to check(),
 * which parses the text strictly and validates it through checkAgainst(). That takes a compiled
 * schema from entry(), which builds one per definition on first use and keeps it under a lock;
 * prepare() builds them ahead of time. When a union fails, the narrower form and then the single
 * events are tried, because their complaints say more. explain() finally looks the failing place
 * up in the whole schema and words the detail.
 */
#include "ProtocolSchema.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <set>
#include <stdexcept>

std::string_view embeddedProtocolSchema();

namespace
{
    using rapidjson::Value;

    // Gives the "#/definitions/..." form. The root comes out as "#", not as an empty string, which
    // is why explain() tests for a size above 1.
    template <typename PointerType>
    std::string fragmentOf (const PointerType& pointer)
    {
        rapidjson::StringBuffer buffer;
        pointer.StringifyUriFragment (buffer);
        return buffer.GetString();
    }

    // Gives the plain "/a/0" form, empty for the root, so that two paths can be joined by simple
    // concatenation, as checkEvents() does.
    template <typename PointerType>
    std::string pointerText (const PointerType& pointer)
    {
        rapidjson::StringBuffer buffer;
        pointer.Stringify (buffer);
        return buffer.GetString();
    }

    // Writes a value as JSON on one line for use in a message. The limit counts bytes before the
    // dots: a text of 100 bytes becomes its first 80 and "...".
    std::string compact (const Value& value, std::size_t limit = 80)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer (buffer);
        value.Accept (writer);
        std::string text = buffer.GetString();
        return text.size() > limit ? text.substr (0, limit) + "..." : text;
    }

    // An absent member, one that is not a string and a value that is not an object all give the
    // empty string, so callers read empty as "not there".
    std::string memberString (const Value& object, const char* name)
    {
        if (! object.IsObject())
            return {};
        const auto found = object.FindMember (name);
        return found != object.MemberEnd() && found->value.IsString() ? found->value.GetString() : std::string();
    }

    // Accepts and returns null so that lookups can be nested: a missing step anywhere in member
    // (member (...)) carries through to one null check at the end. The pointer refers into the
    // object and lives no longer than it.
    const Value* member (const Value* object, const char* name)
    {
        if (object == nullptr || ! object->IsObject())
            return nullptr;
        const auto found = object->FindMember (name);
        return found != object->MemberEnd() ? &found->value : nullptr;
    }

    std::string quoted (const std::string& text) { return "\"" + text + "\""; }

    // Besides the JSON grammar this checks the encoding inside strings, which a default parse lets
    // through. A failure stays in the returned document, so callers must ask HasParseError()
    // before reading it.
    rapidjson::Document parseStrictly (std::string_view text)
    {
        rapidjson::Document parsed;
        parsed.Parse<rapidjson::kParseValidateEncodingFlag> (text.data(), text.size());
        return parsed;
    }
}

//==============================================================================
std::string ProtocolSchema::Complaint::describe() const
{
    const auto where = "at " + (documentPath.empty() ? std::string ("the top") : documentPath) + ": " + detail;
    // The schema path is empty only for text that did not parse, where no schema was consulted; a
    // failure at the schema's root still has "#".
    return schemaPath.empty() ? where : where + " (schema " + schemaPath + ", keyword " + keyword + ")";
}

// Built at the first call and shared from then on; the language makes that first construction safe
// between threads. An unusable schema throws out of this call.
const ProtocolSchema& ProtocolSchema::compiledIn()
{
    static const ProtocolSchema schema (embeddedProtocolSchema());
    return schema;
}

// Refusing a schema without "definitions" here is what lets the other methods index
// document["definitions"] directly.
ProtocolSchema::ProtocolSchema (std::string_view text) : documentText (text)
{
    document.Parse (documentText.data(), documentText.size());
    if (document.HasParseError() || ! document.IsObject() || ! document.HasMember ("definitions"))
        throw std::invalid_argument ("the protocol schema is not a JSON object with definitions");
}

bool ProtocolSchema::hasDefinition (const std::string& definition) const
{
    const auto* definitions = member (&document, "definitions");
    return definitions != nullptr && definitions->HasMember (definition.c_str());
}

// Collects the definition and everything it reaches through "$ref", directly or through others,
// starting with itself. It walks the values with a list of its own instead of recursing. An
// unknown name gives an empty list.
std::vector<std::string> ProtocolSchema::definitionsUsedBy (const std::string& definition) const
{
    static constexpr std::string_view prefix = "#/definitions/";
    const auto& definitions = document["definitions"];
    std::vector<std::string> used;
    std::set<std::string> seen;
    std::vector<const Value*> pending;
    const auto use = [&] (const std::string& name)
    {
        // The insert into seen is what ends the walk when definitions refer to each other in a
        // circle: each name is queued once.
        if (definitions.HasMember (name.c_str()) && seen.insert (name).second)
        {
            used.push_back (name);
            pending.push_back (&definitions[name.c_str()]);
        }
    };
    use (definition);
    while (! pending.empty())
    {
        // The reference is to the schema value, not to the slot in pending, so it stays good after
        // the pop and while more is pushed.
        const auto& value = *pending.back();
        pending.pop_back();
        if (value.IsArray())
            for (const auto& element : value.GetArray())
                pending.push_back (&element);
        if (! value.IsObject())
            continue;
        for (const auto& m : value.GetObject())
        {
            if (m.name == "$ref" && m.value.IsString())
            {
                const std::string_view reference (m.value.GetString(), m.value.GetStringLength());
                if (reference.substr (0, prefix.size()) == prefix)
                {
                    const auto name = reference.substr (prefix.size());
                    // A reference may point inside a definition: "#/definitions/playReply/anyOf/0"
                    // counts as a use of "playReply", since whole definitions are copied.
                    use (std::string (name.substr (0, name.find ('/'))));
                }
            }
            else
                pending.push_back (&m.value);
        }
    }
    return used;
}

// Returns the compiled schema for a definition name, or for a path below one such as
// "playReply/anyOf/0". The reference is used after the lock is gone, which holds because entries
// are neither removed nor replaced and each schema sits in its own allocation.
const ProtocolSchema::SchemaDocument& ProtocolSchema::entry (const std::string& definition) const
{
    // Held through the build too, so two threads asking for the same definition compile it once
    // and the second waits. The lock is not recursive: nothing called from here may call entry()
    // or documentsBuilt().
    const std::lock_guard<std::mutex> lock (entriesLock);
    auto& schema = entries[definition];
    if (schema == nullptr)
    {
        // RapidJSON validates against a document's root: a root that refers to the definition,
        // beside a copy of every definition it uses, keeps the schema paths those of the whole
        // document. RapidJSON compiles every definition a document holds: the ones not used
        // would only cost time and memory.
        rapidjson::Document root (rapidjson::kObjectType);
        auto& allocator = root.GetAllocator();
        root.AddMember ("$ref", Value (("#/definitions/" + definition).c_str(), allocator), allocator);
        Value used (rapidjson::kObjectType);
        // Only the part before the first slash names a definition; for "playReply/anyOf/0" the
        // whole of "playReply" is copied, so the path in the root's "$ref" still resolves.
        for (const auto& name : definitionsUsedBy (definition.substr (0, definition.find ('/'))))
            used.AddMember (Value (name.c_str(), allocator), Value (document["definitions"][name.c_str()], allocator), allocator);
        root.AddMember ("definitions", used, allocator);
        // The compiled schema does not need root afterwards, so root may go at the end of this
        // block.
        schema = std::make_unique<SchemaDocument> (root);
    }
    return *schema;
}

// Compiles the schemas in advance so that later checks need not pay for it in the middle of their
// work. entry() takes the lock for each one, so this must not be called with entriesLock held.
void ProtocolSchema::prepare() const
{
    // Every check asks for a definition by its name, or for a reply union's success form.
    for (const auto& definition : document["definitions"].GetObject())
    {
        const std::string name (definition.name.GetString(), definition.name.GetStringLength());
        entry (name);
        // The size test leaves out a definition called just "Reply", which has no command in
        // front.
        if (name.size() > 5 && name.compare (name.size() - 5, 5, "Reply") == 0)
            entry (successForm (name));
    }
}

// Success forms count separately: "playReply" and "playReply/anyOf/0" are two entries.
std::size_t ProtocolSchema::documentsBuilt() const
{
    const std::lock_guard<std::mutex> lock (entriesLock);
    return entries.size();
}

std::string ProtocolSchema::successForm (const std::string& replyDefinition)
{
    // The reply union's first form is the command's success.
    return replyDefinition + "/anyOf/0";
}

// Validates one parsed message against one definition; no value means that it fits. The validator
// with its state belongs to this call, while the compiled schema is shared. Validation stops at
// the first violation, so a complaint describes one fault even if the message has several.
std::optional<ProtocolSchema::Complaint> ProtocolSchema::checkAgainst (const std::string& definition, const rapidjson::Document& message) const
{
    rapidjson::GenericSchemaValidator<SchemaDocument> validator (entry (definition));
    if (message.Accept (validator))
        return std::nullopt;

    Complaint complaint;
    complaint.documentPath = pointerText (validator.GetInvalidDocumentPointer());
    complaint.schemaPath = fragmentOf (validator.GetInvalidSchemaPointer());
    complaint.keyword = validator.GetInvalidSchemaKeyword();
    // The schema path can be looked up in the whole schema because entry() keeps the same
    // "#/definitions/..." layout.
    complaint.detail = explain (message, complaint.schemaPath, complaint.keyword, complaint.documentPath);
    return complaint;
}

// The list must not be empty. The first definition alone decides whether the message passes; the
// second is consulted only after a failure, and if the message fits that one, the first complaint
// stands.
std::optional<ProtocolSchema::Complaint> ProtocolSchema::check (const std::vector<std::string>& definitions, std::string_view text) const
{
    const auto message = parseStrictly (text);
    if (message.HasParseError())
        return Complaint { "", "", "JSON", std::string ("not strict JSON: ") + rapidjson::GetParseError_En (message.GetParseError())
                                               + " at offset " + std::to_string (message.GetErrorOffset()) };

    // The first definition is the whole union; the second, where given, the one form that
    // explains a failure best (a union only says that no form fitted).
    auto complaint = checkAgainst (definitions.front(), message);
    if (complaint && definitions.size() > 1)
        if (auto narrower = checkAgainst (definitions[1], message))
            complaint = std::move (narrower);
    // This looks at whichever complaint survived the step above, so a narrower form that itself
    // failed at a union of events is refined as well.
    if (complaint && (complaint->keyword == "anyOf" || complaint->keyword == "oneOf"))
        if (auto inEvent = checkEvents (message, complaint->documentPath))
            complaint = std::move (inEvent);
    return complaint;
}

// Looks at the value where a union failed, either a list of events or a single one. No result
// means that no event could be blamed, and the caller keeps its own complaint.
std::optional<ProtocolSchema::Complaint> ProtocolSchema::checkEvents (const rapidjson::Document& message, const std::string& documentPath) const
{
    // An event list fits none of its forms as a whole: the event that breaks its own type's
    // definition says why.
    const auto* value = Pointer (documentPath.c_str()).Get (message);
    if (value == nullptr)
        return std::nullopt;
    // An event of type "Note" is checked against "NoteEvent". A missing type, or one without such
    // a definition, gives an empty name, and checkOne() then passes over the event.
    const auto eventDefinition = [this] (const Value& event)
    {
        const auto type = memberString (event, "type");
        return ! type.empty() && hasDefinition (type + "Event") ? type + "Event" : std::string();
    };
    const auto checkOne = [&] (const Value& event, const std::string& path) -> std::optional<Complaint>
    {
        const auto definition = eventDefinition (event);
        if (definition.empty())
            return std::nullopt;
        // Validation starts at a document's root, so the event becomes a document of its own, and
        // the paths reported are relative to it.
        rapidjson::Document copy;
        copy.CopyFrom (event, copy.GetAllocator());
        auto complaint = checkAgainst (definition, copy);
        if (complaint)
        {
            // Puts the event's place back in front: "/gain" in the event at "/events/2" becomes
            // "/events/2/gain". explain() resolves paths from the root of the message it is given,
            // so the full path goes with the whole message and not with the copy.
            complaint->documentPath = path + complaint->documentPath;
            complaint->detail = explain (message, complaint->schemaPath, complaint->keyword, complaint->documentPath);
        }
        return complaint;
    };
    if (value->IsArray())
    {
        // The first event in list order that breaks its definition is reported.
        for (rapidjson::SizeType i = 0; i < value->Size(); ++i)
            if (auto complaint = checkOne ((*value)[i], documentPath + "/" + std::to_string (i)))
                return complaint;
        return std::nullopt;
    }
    return checkOne (*value, documentPath);
}

//==============================================================================
std::string ProtocolSchema::commandOf (std::string_view request)
{
    rapidjson::Document parsed;
    parsed.Parse (request.data(), request.size());
    return parsed.HasParseError() ? std::string() : memberString (parsed, "cmd");
}

// Reads the command names out of the schema itself: each form of the request union refers to a
// definition, and that definition's "cmd" enum holds the name. A definition whose enum has more
// than one word is left out.
std::vector<std::string> ProtocolSchema::requestCommands() const
{
    std::vector<std::string> commands;
    const auto* forms = member (member (member (&document, "definitions"), "request"), "oneOf");
    if (forms == nullptr || ! forms->IsArray())
        return commands;
    for (const auto& form : forms->GetArray())
    {
        const auto reference = memberString (form, "$ref");
        // Dropping the "#" turns "#/definitions/playRequest" into the plain pointer
        // "/definitions/playRequest".
        const auto* definition = Pointer (reference.substr (1).c_str()).Get (document);
        const auto* names = member (member (member (definition, "properties"), "cmd"), "enum");
        if (names != nullptr && names->IsArray() && names->Size() == 1 && (*names)[0].IsString())
            commands.emplace_back ((*names)[0].GetString());
    }
    return commands;
}

std::vector<std::string> ProtocolSchema::engineMessageNames() const
{
    std::vector<std::string> names;
    if (const auto* listed = member (member (member (&document, "definitions"), "engineMessageName"), "enum"); listed != nullptr && listed->IsArray())
        for (const auto& name : listed->GetArray())
            if (name.IsString())
                names.emplace_back (name.GetString());
    return names;
}

// The command "play" selects "playRequest" as the narrower form. With an unknown or missing
// command only the union is tried, and its complaint is the one returned.
std::optional<ProtocolSchema::Complaint> ProtocolSchema::checkRequest (std::string_view text) const
{
    const auto command = commandOf (text);
    const auto definition = command + "Request";
    if (! command.empty() && hasDefinition (definition))
        return check ({ "request", definition }, text);
    return check ({ "request" }, text);
}

// Chooses the reply form to explain a failure by, from what the reply says of itself. Empty means
// that there is none, and checkReply() then uses the wider definition alone.
std::string ProtocolSchema::replyFormFor (const std::string& command, const rapidjson::Document& reply) const
{
    const auto result = memberString (reply, "result");
    if (result == "error")
        return errorFormFor (memberString (reply, "error"));
    if (result == "discarded")
        return "discardedReply";
    if (command == "echo" || ! hasDefinition (command + "Reply"))
        return {};
    return successForm (command + "Reply");
}

std::string ProtocolSchema::errorFormFor (const std::string& error) const
{
    // The form whose "error" lists the word, else the plain error, whose text is free.
    const auto* forms = member (member (member (&document, "definitions"), "errorReply"), "oneOf");
    if (forms == nullptr || ! forms->IsArray())
        return "errorReply";
    // Starts as the whole union, so there is a name to return even when each form lists its words.
    // A form without an enum replaces it, but the search goes on, since a later form may list the
    // word exactly.
    std::string plain = "errorReply";
    for (const auto& form : forms->GetArray())
    {
        const auto reference = memberString (form, "$ref");
        const auto name = reference.substr (reference.rfind ('/') + 1);
        const auto* words = member (member (member (Pointer (reference.substr (1).c_str()).Get (document), "properties"), "error"), "enum");
        if (words == nullptr)
        {
            plain = name;
            continue;
        }
        if (words->IsArray())
            for (const auto& word : words->GetArray())
                if (word.IsString() && error == word.GetString())
                    return name;
    }
    return plain;
}

// The text is parsed here only to choose the narrower form. check() parses it again and reports a
// syntax error itself, which is why a parse error here just leaves narrower empty. A command
// without its own reply definition is held to the general "reply".
std::optional<ProtocolSchema::Complaint> ProtocolSchema::checkReply (std::string_view commandText, std::string_view text) const
{
    const std::string command (commandText);
    const auto definition = ! command.empty() && hasDefinition (command + "Reply") ? command + "Reply" : std::string ("reply");
    const auto parsed = parseStrictly (text);
    const auto narrower = parsed.HasParseError() ? std::string() : replyFormFor (command, parsed);
    return narrower.empty() ? check ({ definition }, text) : check ({ definition, narrower }, text);
}

// A "msg" that the schema lists, say "status", selects "statusMessage". An object with "cmd" but
// no "msg" is taken as republished JSON; anything else without "msg" gets no narrower form.
std::string ProtocolSchema::publishedFormFor (const rapidjson::Document& message) const
{
    if (! message.IsObject() || ! message.HasMember ("msg"))
        return message.IsObject() && message.HasMember ("cmd") ? "republishedJson" : std::string();
    // A message whose msg is none of the engine's message names is a scheduled string.
    const auto kind = memberString (message, "msg");
    const auto names = engineMessageNames();
    return std::find (names.begin(), names.end(), kind) != names.end() ? kind + "Message" : "scheduledStringMessage";
}

std::optional<ProtocolSchema::Complaint> ProtocolSchema::checkPublished (std::string_view text) const
{
    const auto parsed = parseStrictly (text);
    const auto narrower = parsed.HasParseError() ? std::string() : publishedFormFor (parsed);
    return narrower.empty() ? check ({ "published" }, text) : check ({ "published", narrower }, text);
}

//==============================================================================
std::string ProtocolSchema::explain (const rapidjson::Document& message, const std::string& schemaPath, const std::string& keyword,
                                     const std::string& documentPath) const
{
    // A path of just "#" is the small root made by entry(), which has no counterpart in the whole
    // schema. With schema null the member() lookups below find nothing, and the text falls back to
    // "... does not fit".
    const auto* schema = schemaPath.size() > 1 ? Pointer (schemaPath.c_str()).Get (document) : nullptr;
    const auto* value = Pointer (documentPath.c_str()).Get (message);
    const auto shown = value != nullptr ? compact (*value) : std::string ("nothing");
    const auto* properties = member (schema, "properties");

    if (keyword == "additionalProperties" && ! documentPath.empty() && (value == nullptr || ! value->IsObject() || schemaPath.find ("/properties/") == std::string::npos))
    {
        // The path ends at the member the form does not know.
        const Pointer path (documentPath.c_str());
        if (path.GetTokenCount() > 0)
        {
            // For the path "/events/2/gian" the last token is "gian", the member to name.
            const auto& last = path.GetTokens()[path.GetTokenCount() - 1];
            return "member " + quoted (std::string (last.name, last.length)) + " is not part of this form";
        }
    }
    if (keyword == "additionalProperties" && value != nullptr && value->IsObject())
    {
        // Name the members the definition does not know, so a misspelt one is found at once.
        std::string unknown;
        // With patternProperties a name missing from properties may still be allowed, so none is
        // called unknown then, and the general text below is used.
        for (const auto& m : value->GetObject())
            if ((properties == nullptr || ! properties->HasMember (m.name)) && member (schema, "patternProperties") == nullptr)
                unknown += (unknown.empty() ? "" : ", ") + quoted (m.name.GetString());
        if (! unknown.empty())
            return "member " + unknown + " is not part of this form";
    }
    if (keyword == "required" && value != nullptr && value->IsObject())
    {
        // Validation reports one failure for the object, so the required list is compared again
        // here to name every missing member at once.
        std::string missing;
        if (const auto* required = member (schema, "required"); required != nullptr && required->IsArray())
            for (const auto& name : required->GetArray())
                if (name.IsString() && ! value->HasMember (name))
                    missing += (missing.empty() ? "" : ", ") + quoted (name.GetString());
        if (! missing.empty())
            return "member " + missing + " is missing";
    }

    std::string detail = shown + " does not fit";
    if (const auto* type = member (schema, "type"))
        detail += ": expected " + compact (*type);
    if (const auto* values = member (schema, "enum"))
        detail += ": expected one of " + compact (*values);
    // Type and enum are added whenever the schema has them, a bound only if it is the keyword that
    // failed. For 200 against an integer with maximum 127 this gives: 200 does not fit: expected
    // "integer": maximum 127.
    for (const char* bound : { "minimum", "maximum", "maxLength", "pattern" })
        if (const auto* limit = member (schema, bound); limit != nullptr && keyword == bound)
            detail += ": " + std::string (bound) + " " + compact (*limit);
    if (const auto* description = member (schema, "description"); description != nullptr && description->IsString())
        detail += " (" + std::string (description->GetString()) + ")";
    return detail;
}
