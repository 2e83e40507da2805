#pragma once
// The protocol's JSON Schema (vantorel.schema.json, compiled in) and the checks made with it:
// a text as a request, as the reply to a command, or as a published message. Uses RapidJSON's
// own draft-04 validator. Safe to use from several threads at once.

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ProtocolSchema
{
public:
    /** Where a text breaks the schema. */
    struct Complaint
    {
        std::string documentPath;   // JSON pointer into the checked text, "" for the whole text
        std::string schemaPath;     // URI fragment into the schema document, e.g. #/definitions/timeMessage
        std::string keyword;        // the schema keyword that failed ("type", "required", ...)
        std::string detail;         // what is wrong, in words: the member, the value, what was expected

        /** One line: where in the text, what, and where in the schema. */
        std::string describe() const;
    };

    /** The document compiled into the program. */
    static const ProtocolSchema& compiledIn();

    /** Throws std::invalid_argument when the text is not a JSON object. */
    explicit ProtocolSchema (std::string_view documentText);

    std::optional<Complaint> checkRequest (std::string_view text) const;
    /** As a reply to the command; an empty or unknown command allows any reply form. */
    std::optional<Complaint> checkReply (std::string_view command, std::string_view text) const;
    std::optional<Complaint> checkPublished (std::string_view text) const;

    /** The commands that have a request definition, from the request union, in its order. */
    std::vector<std::string> requestCommands() const;
    /** The msg of every message the engine publishes itself; any other msg is a scheduled string. */
    std::vector<std::string> engineMessageNames() const;
    /** The "cmd" of a request text, or an empty text when it has none. */
    static std::string commandOf (std::string_view request);

    /** The definition, with those it refers to however deeply, each once. */
    std::vector<std::string> definitionsUsedBy (const std::string& definition) const;

    /** Builds now every schema document a check may use, so that no later check builds one. */
    void prepare() const;
    /** How many schema documents have been built so far. */
    std::size_t documentsBuilt() const;

    const std::string& text() const noexcept { return documentText; }

private:
    using Pointer = rapidjson::Pointer;
    // In a memory pool: with the default allocator a schema document holds the names it copies
    // through pointers whose top bits carry RapidJSON's flags, which LeakSanitizer cannot follow,
    // so a document still in use reads as leaked.
    using SchemaDocument = rapidjson::GenericSchemaDocument<rapidjson::Value, rapidjson::MemoryPoolAllocator<>>;

    /** A schema document whose root is the definition's reference (or a path below it).
        Built once, on first use. */
    const SchemaDocument& entry (const std::string& definition) const;
    /** The form of a command's reply union that is its success. */
    static std::string successForm (const std::string& replyDefinition);
    bool hasDefinition (const std::string& definition) const;
    std::optional<Complaint> check (const std::vector<std::string>& definitions, std::string_view text) const;
    std::optional<Complaint> checkEvents (const rapidjson::Document& message, const std::string& documentPath) const;
    std::optional<Complaint> checkAgainst (const std::string& definition, const rapidjson::Document& message) const;
    std::string explain (const rapidjson::Document& message, const std::string& schemaPath, const std::string& keyword,
                         const std::string& documentPath) const;

    /** The definition that best explains why a message that fits none of its forms fails. */
    std::string replyFormFor (const std::string& command, const rapidjson::Document& reply) const;
    std::string errorFormFor (const std::string& error) const;
    std::string publishedFormFor (const rapidjson::Document& message) const;

    std::string documentText;
    rapidjson::Document document;
    mutable std::mutex entriesLock;
    mutable std::map<std::string, std::unique_ptr<SchemaDocument>> entries;
};
