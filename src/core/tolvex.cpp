/*
 * Wraps one message handle of the solClient messaging library in Tolvex, and its destination
 * record in Destination. A Tolvex owns msg, frees it when destroyed and hands it over on move.
 * Beside it the object holds at most one current map container, either built by the caller or
 * fetched from the body (fetched tells which), plus earlierMaps, the fetched maps it has since
 * replaced. Replacing the body or destroying the object closes every fetched map, while a built
 * map lasts until it is released. The content type and other metadata travel as string user
 * properties, the content type under "ct", and JSON and MessagePack bodies pass the nesting checks
 * before the library encodes or decodes them.
 */
#include "core/tolvex.h"

#include <cstring>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/prefix.h"
#include "core/nesting.h"

namespace {

// The allocation-failure record carries fixed source lines: log scrapers match them.
constexpr int kAllocLogLine = 51;
// The body-building constructor passes this line and the plain one kAllocLogLine, so the record
// shows which path failed.
constexpr int kBodyAllocLogLine = 71;

// Passed as the size argument whenever the user-property map is requested.
constexpr uint32_t kUserPropertyMapSize = 64;
// The user-property key shared by setContentType, the JSON and MessagePack setters, and the free
// set/getMetaContentType functions.
const char* const kContentTypeKey = "ct";

// Logs at error level with the given line as source location and the library's last error text.
void logAllocFailure(int line) {
    spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, line, "Tolvex"},
                                      spdlog::level::err, "Tolvex alloc failed, error: {}",
                                      solClient_getLastErrorInfo()->errorStr);
}

// Every write asks the library for the map (it lends the existing one) and adds one field.
solClient_returnCode_t addUserProperty(solClient_opaqueMsg_pt msg, const char* key,
                                       const char* value) {
    solClient_opaqueContainer_pt map = nullptr;
    const solClient_returnCode_t rc =
        solClient_msg_createUserPropertyMap(msg, &map, kUserPropertyMapSize);
    if (rc != SOLCLIENT_OK) return rc;
    // The library takes the value before the key.
    return solClient_container_addString(map, value, key);
}

solClient_returnCode_t getUserProperty(solClient_opaqueMsg_pt msg, const char* key,
                                       const char** value) {
    solClient_opaqueContainer_pt map = nullptr;
    // The first failing code is returned unchanged; getContentType relies on SOLCLIENT_NOT_FOUND
    // passing through here.
    const solClient_returnCode_t rc = solClient_msg_getUserPropertyMap(msg, &map);
    if (rc != SOLCLIENT_OK) return rc;
    return solClient_container_getStringPtr(map, value, key);
}

}  // namespace

// --- Destination ---------------------------------------------------------------------------------

// The name is taken by reference, as native callers have always passed it.
Destination::Destination(const std::string& name,  // NOLINT(modernize-pass-by-value)
                         solClient_destinationType type)
    : dest(name), dest_type(type) {}

// A null name in the record becomes an empty string; otherwise the text is copied into dest.
Destination::Destination(solClient_destination record)
    : dest(record.dest ? record.dest : ""), dest_type(record.destType) {}

// The record points into dest's buffer, so it is valid only while this Destination lives
// unchanged.
solClient_destination Destination::to_solClient_destination_t() const {
    return solClient_destination{dest_type, dest.c_str()};
}

// --- Lifecycle -----------------------------------------------------------------------------------

Tolvex::Tolvex(int allocLogLine) {
    // On failure only a log record is written. The object is still built, and the body constructor
    // checks msg before using it.
    if (solClient_msg_alloc(&msg) != SOLCLIENT_OK) logAllocFailure(allocLogLine);
}

Tolvex::Tolvex() : Tolvex(kAllocLogLine) {}

// Adopts the handle: the destructor frees it.
Tolvex::Tolvex(void* handle) : msg(handle) {}

// Delegating makes the object complete before the body is coded, so a throwing encoder still
// frees the message.
Tolvex::Tolvex(const std::string& destination, const nlohmann::json& body, const std::string& kind,
               bool elide, DeliveryMode mode)
    : Tolvex(kBodyAllocLogLine) {
    // When allocation failed, no body, destination or mode is set.
    if (!msg) return;
    // A kind that is neither MessagePack nor JSON leaves the body unset, but the destination and
    // flags are still applied.
    if (kind == content::kMsgpack) {
        setMsgpackBody(body);
    } else if (kind == content::kJson) {
        setJsonBody(body);
    }
    // The name is always sent as a topic.
    setDestination(Destination(destination, SOLCLIENT_TOPIC_DESTINATION));
    solClient_msg_setDeliveryMode(msg, mode);
    solClient_msg_setElidingEligible(msg, elide);
}

// The exchanges leave the source empty, so its destructor frees nothing. The moved-from vector is
// cleared because its state after a move is unspecified.
Tolvex::Tolvex(Tolvex&& other) noexcept
    : msg(std::exchange(other.msg, nullptr)),
      container(std::exchange(other.container, nullptr)),
      fetched(std::exchange(other.fetched, false)),
      earlierMaps(std::move(other.earlierMaps)) {
    other.earlierMaps.clear();
}

Tolvex::~Tolvex() {
    // Maps obtained from the message are closed before the message itself is freed.
    closeFetchedMaps();
    if (container) solClient_container_closeMapStream(&container);
    if (msg) solClient_msg_free(&msg);
    msg = nullptr;
}

std::string Tolvex::dump() const {
    // The buffer starts zeroed, and strnlen stops at 4095 bytes even if the library fills it
    // completely.
    char buffer[4096] = {};
    solClient_msg_dump(msg, buffer, sizeof buffer);
    return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
}

// --- Header --------------------------------------------------------------------------------------

solClient_returnCode_t Tolvex::setDestination(const Destination& dest) {
    return setDestination(dest.to_solClient_destination_t());
}

solClient_returnCode_t Tolvex::setDestination(solClient_destination dest) {
    // The library receives a pointer to this by-value copy together with its size.
    return solClient_msg_setDestination(msg, &dest, sizeof dest);
}

// Getters preset the record, so a failing call reads as "no destination".
Destination Tolvex::getDestination() const {
    solClient_destination record{SOLCLIENT_NULL_DESTINATION, ""};
    solClient_msg_getDestination(msg, &record, sizeof record);
    return Destination(record);
}

solClient_returnCode_t Tolvex::setReplyToDestination(const Destination& dest) {
    solClient_destination record = dest.to_solClient_destination_t();
    return solClient_msg_setReplyTo(msg, &record, sizeof record);
}

Destination Tolvex::getReplyToDestination() const {
    solClient_destination record{SOLCLIENT_NULL_DESTINATION, ""};
    solClient_msg_getReplyTo(msg, &record, sizeof record);
    return Destination(record);
}

solClient_returnCode_t Tolvex::setAsReply(bool reply) {
    return solClient_msg_setAsReplyMsg(msg, reply);
}

bool Tolvex::isReply() const { return solClient_msg_isReplyMsg(msg) != 0; }

bool Tolvex::isRequest() const {
    // A message counts as a request when a reply-to can be read and it is not itself marked as a
    // reply.
    solClient_destination record{SOLCLIENT_NULL_DESTINATION, ""};
    const solClient_returnCode_t rc = solClient_msg_getReplyTo(msg, &record, sizeof record);
    const bool reply = solClient_msg_isReplyMsg(msg) != 0;
    return rc == SOLCLIENT_OK && !reply;
}

// A byte-exact test: a destination named "#p2p/x" is not P2P.
bool Tolvex::isP2P() const { return hasPrefix(getDestination().dest, "#P2P"); }

// --- The kind of body ----------------------------------------------------------------------------

BodyKind bodyKindOf(std::string_view type, std::string_view destination) {
    // The order decides the kind. BytesJson wins over everything, a "#LOG" destination then
    // overrides the type, and an empty type means Map, so a kJson body sent to "#LOG/a" reads as
    // Log.
    if (type == content::kBytesJson) return BodyKind::BytesJson;
    if (hasPrefix(destination, "#LOG")) return BodyKind::Log;
    if (type.empty() || type == content::kMap) return BodyKind::Map;
    if (type == content::kJson || type == content::kHttpJson) return BodyKind::Json;
    if (type == content::kMsgpack) return BodyKind::Msgpack;
    return BodyKind::None;
}

BodyKind Tolvex::bodyKind() const { return bodyKindOf(getContentType(), getDestination().dest); }

solClient_returnCode_t Tolvex::setDeliveryMode(DeliveryMode mode) {
    return solClient_msg_setDeliveryMode(msg, mode);
}

DeliveryMode Tolvex::getDeliveryMode() const {
    // Preset to Direct, so a failing call reads as Direct.
    uint32_t mode = Direct;
    solClient_msg_getDeliveryMode(msg, &mode);
    return static_cast<DeliveryMode>(mode);
}

solClient_returnCode_t Tolvex::setCorrlationId(const std::string& id) {
    return solClient_msg_setCorrelationId(msg, id.c_str());
}

std::string Tolvex::getCorrlationId() const {
    const char* id = nullptr;
    // An unset id and a failing call both give an empty string.
    if (solClient_msg_getCorrelationId(msg, &id) != SOLCLIENT_OK || !id) return {};
    return id;
}

solClient_returnCode_t Tolvex::setCOS(unsigned int cos) {
    // Callers count classes of service from 1 and the library from 0: setCOS(1) stores 0 and
    // getCOS turns the stored 0 back into 1.
    return solClient_msg_setClassOfService(msg, cos - 1);
}

unsigned int Tolvex::getCOS() const {
    uint32_t cos = 0;
    solClient_msg_getClassOfService(msg, &cos);
    return cos + 1;
}

solClient_returnCode_t Tolvex::setElidingEligible(bool elide) {
    return solClient_msg_setElidingEligible(msg, elide);
}

bool Tolvex::isElidingEligible() const { return solClient_msg_isElidingEligible(msg) != 0; }

solClient_returnCode_t Tolvex::setDeliveryToOne(bool dto) {
    return solClient_msg_setDeliverToOne(msg, dto);
}

// --- Content type and user properties ------------------------------------------------------------

solClient_returnCode_t Tolvex::setContentType(const std::string& contentType) {
    return addUserProperty(msg, kContentTypeKey, contentType.c_str());
}

std::string Tolvex::getContentType() const {
    const char* text = nullptr;
    // The "ct" property is read first. Only when it is not found does the HTTP content type serve,
    // and any other failure gives an empty string.
    const solClient_returnCode_t rc = getUserProperty(msg, kContentTypeKey, &text);
    if (rc == SOLCLIENT_NOT_FOUND) {
        if (solClient_msg_getHttpContentType(msg, &text) == SOLCLIENT_OK && text) return text;
        return {};
    }
    if (rc == SOLCLIENT_OK && text) return text;
    return {};
}

solClient_returnCode_t Tolvex::addMetaData(const std::string& key, const std::string& value) {
    // Metadata shares the user-property map with the content type, so the key "ct" overwrites or
    // reads the content type.
    return addUserProperty(msg, key.c_str(), value.c_str());
}

std::string Tolvex::getMetaData(const std::string& key) const {
    const char* text = nullptr;
    if (getUserProperty(msg, key.c_str(), &text) != SOLCLIENT_OK || !text) return {};
    return text;
}

// The same "ct" property, for callers holding only a raw message handle.
solClient_returnCode_t setMetaContentType(void* msg, const char* contentType) {
    return addUserProperty(msg, kContentTypeKey, contentType);
}

solClient_returnCode_t getMetaContentType(void* msg, const char** contentType) {
    return getUserProperty(msg, kContentTypeKey, contentType);
}

// --- Raw body ------------------------------------------------------------------------------------

solClient_returnCode_t Tolvex::setBinaryAttachment(const std::string& body) {
    return setBinaryAttachment(body.data(), body.size());
}

solClient_returnCode_t Tolvex::setBinaryAttachment(const void* data, unsigned long size) {
    // Stored truncated, a larger body would pass for a different one.
    if (size > std::numeric_limits<uint32_t>::max()) return SOLCLIENT_FAIL;
    const solClient_returnCode_t rc =
        solClient_msg_setBinaryAttachment(msg, data, static_cast<uint32_t>(size));
    // Once the body is replaced, maps fetched from the previous body are closed.
    if (rc == SOLCLIENT_OK) closeFetchedMaps();
    return rc;
}

Bytes Tolvex::getBinaryAttachment() const {
    void* data = nullptr;
    uint32_t length = 0;
    // The returned pointer refers to the message's own storage, so Bytes stays valid only while
    // the message and its body are unchanged. A failing call leaves data null, which gives empty
    // Bytes.
    solClient_msg_getBinaryAttachmentPtr(msg, &data, &length);
    if (!data) return {};
    return Bytes{static_cast<const unsigned char*>(data), length};
}

std::string Tolvex::getBinaryAttachmentString() const {
    const Bytes body = getBinaryAttachment();
    return std::string(reinterpret_cast<const char*>(body.data), body.length);
}

std::vector<unsigned char> Tolvex::getBinaryAttachmentVector() const {
    const Bytes body = getBinaryAttachment();
    return std::vector<unsigned char>(body.data, body.data + body.length);
}

// --- Structured-map body -------------------------------------------------------------------------

solClient_returnCode_t Tolvex::createContainerMap(char* buffer, unsigned long size) {
    // While a built map exists, the buffer and size are ignored and fields keep going into that
    // map.
    if (buildsMap()) return SOLCLIENT_OK;
    releaseContainer();  // a fetched map is read-only: the new map takes its place
    return solClient_container_createMap(&container, buffer, size);
}

solClient_returnCode_t Tolvex::addContainerString(char* buffer, unsigned long size,
                                                  const std::string& name,
                                                  const std::string& value) {
    // The map is created on first use, so repeated calls collect their fields in one map; the
    // caller sees the add call's code.
    createContainerMap(buffer, size);
    return solClient_container_addString(container, value.c_str(), name.c_str());
}

solClient_returnCode_t Tolvex::attachmentContainerMap() {
    // Makes the current container the body, so a map must have been created first.
    const solClient_returnCode_t rc = solClient_msg_setBinaryAttachmentContainer(msg, container);
    if (rc == SOLCLIENT_OK) closeFetchedMaps();
    return rc;
}

solClient_opaqueContainer_pt Tolvex::getBinaryAttachmentMap() {
    // Room to keep the held handle is made first, so that no failure can lose it.
    earlierMaps.reserve(earlierMaps.size() + 1);
    releaseContainer();
    solClient_opaqueContainer_pt map = nullptr;
    // On failure the call returns null and no map is held, since the previous one was already
    // released. The returned handle stays owned by this object.
    if (solClient_msg_getBinaryAttachmentMap(msg, &map) != SOLCLIENT_OK) return nullptr;
    container = map;
    fetched = map != nullptr;
    return container;
}

// A fetched map is parked in earlierMaps until the body changes or the object dies, while a map
// built here is closed at once.
void Tolvex::releaseContainer() {
    if (!container) return;
    if (fetched) {
        // Native callers may still hold records read through it.
        earlierMaps.push_back(container);
    } else {
        solClient_container_closeMapStream(&container);
    }
    container = nullptr;
    fetched = false;
}

// Closes every parked map and the current one if it was fetched; a built map survives.
void Tolvex::closeFetchedMaps() {
    for (solClient_opaqueContainer_pt& map : earlierMaps) solClient_container_closeMapStream(&map);
    earlierMaps.clear();
    if (fetched) {
        solClient_container_closeMapStream(&container);
        container = nullptr;
        fetched = false;
    }
}

// --- JSON and MessagePack bodies -----------------------------------------------------------------

solClient_returnCode_t Tolvex::setJsonBody(const nlohmann::json& body) {
    // The depth check comes before encoding, so the recursing dump never meets a value that is too
    // deep.
    nesting::checkValue(body);
    addUserProperty(msg, kContentTypeKey, content::kJson);
    // Compact output. The strict handler makes dump throw on invalid UTF-8 instead of replacing or
    // dropping it.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return setBinaryAttachment(text);
}

solClient_returnCode_t Tolvex::setMsgpackBody(const nlohmann::json& body) {
    nesting::checkValue(body);
    addUserProperty(msg, kContentTypeKey, content::kMsgpack);
    // Encodes with the library's recursing MessagePack writer, which the check above keeps within
    // depth.
    const std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(body);
    return setBinaryAttachment(packed.data(), packed.size());
}

nlohmann::json Tolvex::getJsonBody() const {
    // A body whose content type is not a JSON kind reads as a JSON null; both kJson and kHttpJson
    // are accepted.
    if (bodyKindOf(getContentType()) != BodyKind::Json) return nullptr;
    const Bytes body = getBinaryAttachment();
    nesting::checkJson(body.data, body.data + body.length);
    // Parsing stops at the first error with a parse_error, and comments count as errors.
    return nlohmann::json::parse(body.data, body.data + body.length, nullptr,
                                 /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

nlohmann::json Tolvex::getMsgpackBody() const {
    if (bodyKindOf(getContentType()) != BodyKind::Msgpack) return nullptr;
    const Bytes body = getBinaryAttachment();
    nesting::checkMsgpack(body.data, body.data + body.length);
    // strict makes the reader fail when bytes remain after the first value.
    return nlohmann::json::from_msgpack(body.data, body.data + body.length, /*strict=*/true,
                                        /*allow_exceptions=*/true);
}
