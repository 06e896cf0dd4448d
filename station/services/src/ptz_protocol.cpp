/*
 * Stores PTZ protocol definitions in an INI file: a general section with total and next_id, and
 * sections protocol_1 to protocol_N, each read and written key by key by PtzProtocol::read and
 * write. Every PtzProtocolFile query loads the file afresh and scans sections 1 to sectionCount,
 * matching by id or by name. add and update change the file through platform::updateProfile,
 * reading the sections inside its callback and refusing duplicate names. remove builds a new
 * document with the remaining protocols renumbered from 1, saves it to a work file and then over
 * the protocol file.
 */
#include "station/services/ptz_protocol.h"

#include "platform/ini_profile.h"

#include <algorithm>

namespace vantry::station::services {

namespace {

constexpr std::string_view kGeneral = "general";
constexpr std::string_view kTotal = "total";
constexpr std::string_view kNextId = "next_id";

std::string protocolSection(int index)
{
    return "protocol_" + std::to_string(index);
}

std::string key(std::string_view prefix, std::string_view suffix)
{
    std::string out(prefix);
    out += '_';
    out += suffix;
    return out;
}

// For example, numberedKey("preset", 2, "act") gives "preset2_act".
std::string numberedKey(std::string_view prefix, int number, std::string_view suffix)
{
    return std::string(prefix) + std::to_string(number) + "_" + std::string(suffix);
}

// The number of protocol sections. A total larger than the sections the file can hold is a
// damaged file: it is bounded so that a stray number never makes us walk billions of sections.
int sectionCount(const platform::IniDocument& doc)
{
    // For example, a total of 1000000 in a file with four sections gives 4; a missing or negative
    // total gives 0.
    const int32_t total = doc.readInt(kGeneral, kTotal, 0);
    if (total <= 0)
        return 0;
    const auto sections = static_cast<int32_t>(doc.sectionNames().size());
    return std::min(total, sections);
}

bool loadDocument(const std::string& path, platform::IniDocument& doc, std::string* errorText)
{
    return doc.loadFile(path, errorText);
}

// An absent section in the range reads as defaults, with id 0 and an empty name, and still takes
// its place, so index i holds section i + 1.
std::vector<PtzProtocol> readAll(const platform::IniDocument& doc)
{
    std::vector<PtzProtocol> out;
    const int count = sectionCount(doc);
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i)
        out.push_back(PtzProtocol::read(doc, protocolSection(i)));
    return out;
}

// The error pointer is optional throughout; a null one drops the text.
void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

} // namespace

// Tilt, pan and zoom count when the up, left or in code has an action; the opposite direction is
// not looked at. Focus, presets and custom codes count by their enable flags. For example, only a
// tilt-up code plus preset2_enable=1 gives kPtzCanTilt | kPtzHasPresets.
uint32_t PtzProtocol::capabilityMask() const
{
    uint32_t mask = 0;
    if (!move(PtzMove::TiltUp).act.empty())
        mask |= kPtzCanTilt;
    if (!move(PtzMove::PanLeft).act.empty())
        mask |= kPtzCanPan;
    if (!move(PtzMove::ZoomIn).act.empty())
        mask |= kPtzCanZoom;
    if (std::any_of(focus.begin(), focus.end(), [](const Focus& f) { return f.enable != 0; }))
        mask |= kPtzCanFocus;
    if (std::any_of(presets.begin(), presets.end(), [](const Preset& p) { return p.enable != 0; }))
        mask |= kPtzHasPresets;
    if (std::any_of(customs.begin(), customs.end(), [](const Custom& c) { return c.enable != 0; }))
        mask |= kPtzHasCustom;
    return mask;
}

PtzProtocol PtzProtocol::read(const platform::IniDocument& doc, std::string_view section)
{
    PtzProtocol p;
    // Each read keeps the field's initial value when the key is absent, so a section without
    // serial keys uses PtzProtocol's defaults.
    p.baudRate = doc.readInt(section, "com_baud_rate", p.baudRate);
    p.dataBits = doc.readInt(section, "com_data_bit", p.dataBits);
    p.parity = doc.readInt(section, "com_parity", p.parity);
    p.stopBits = doc.readInt(section, "com_stop_bit", p.stopBits);
    p.autoChecksum = doc.readInt(section, "auto_checksum", p.autoChecksum);
    p.cmdLength = doc.readInt(section, "cmd_length", p.cmdLength);
    // A section without an id key reads as id 0.
    p.id = doc.readInt(section, "id", 0);
    p.name = doc.readString(section, "name", "");
    for (int m = 0; m < kPtzMoveCount; ++m) {
        p.moves[m].act = doc.readString(section, key(kPtzMoveKeys[m], "act"), "");
        p.moves[m].pause = doc.readString(section, key(kPtzMoveKeys[m], "pause"), "");
    }
    for (int f = 0; f < kPtzFocusCount; ++f) {
        p.focus[f].enable = doc.readInt(section, key(kPtzFocusKeys[f], "enable"), 0);
        p.focus[f].act = doc.readString(section, key(kPtzFocusKeys[f], "act"), "");
        p.focus[f].pause = doc.readString(section, key(kPtzFocusKeys[f], "pause"), "");
    }
    for (int i = 0; i < kPtzPresetCount; ++i) {
        // The file numbers keys from 1 while the arrays count from 0: presets[0] reads
        // preset1_enable.
        p.presets[i].enable = doc.readInt(section, numberedKey("preset", i + 1, "enable"), 0);
        p.presets[i].act = doc.readString(section, numberedKey("preset", i + 1, "act"), "");
        p.presets[i].set = doc.readString(section, numberedKey("preset", i + 1, "set"), "");
    }
    for (int i = 0; i < kPtzCustomCount; ++i) {
        p.customs[i].enable = doc.readInt(section, numberedKey("custom", i + 1, "enable"), 0);
        p.customs[i].act = doc.readString(section, numberedKey("custom", i + 1, "act"), "");
        p.customs[i].pause = doc.readString(section, numberedKey("custom", i + 1, "pause"), "");
        p.customs[i].name = doc.readString(section, numberedKey("custom", i + 1, "name"), "");
    }
    return p;
}

void PtzProtocol::write(platform::IniDocument& doc, std::string_view section, SerialSettings serial) const
{
    // Any other choice leaves the six serial keys as the section already has them. The remaining
    // keys mirror read one for one.
    if (serial == SerialSettings::Include) {
        doc.writeInt(section, "com_baud_rate", baudRate);
        doc.writeInt(section, "com_data_bit", dataBits);
        doc.writeInt(section, "com_parity", parity);
        doc.writeInt(section, "com_stop_bit", stopBits);
        doc.writeInt(section, "auto_checksum", autoChecksum);
        doc.writeInt(section, "cmd_length", cmdLength);
    }
    doc.writeInt(section, "id", id);
    doc.writeString(section, "name", name);
    for (int m = 0; m < kPtzMoveCount; ++m) {
        doc.writeString(section, key(kPtzMoveKeys[m], "act"), moves[m].act);
        doc.writeString(section, key(kPtzMoveKeys[m], "pause"), moves[m].pause);
    }
    for (int f = 0; f < kPtzFocusCount; ++f) {
        doc.writeInt(section, key(kPtzFocusKeys[f], "enable"), focus[f].enable);
        doc.writeString(section, key(kPtzFocusKeys[f], "act"), focus[f].act);
        doc.writeString(section, key(kPtzFocusKeys[f], "pause"), focus[f].pause);
    }
    for (int i = 0; i < kPtzPresetCount; ++i) {
        doc.writeInt(section, numberedKey("preset", i + 1, "enable"), presets[i].enable);
        doc.writeString(section, numberedKey("preset", i + 1, "act"), presets[i].act);
        doc.writeString(section, numberedKey("preset", i + 1, "set"), presets[i].set);
    }
    for (int i = 0; i < kPtzCustomCount; ++i) {
        doc.writeInt(section, numberedKey("custom", i + 1, "enable"), customs[i].enable);
        doc.writeString(section, numberedKey("custom", i + 1, "act"), customs[i].act);
        doc.writeString(section, numberedKey("custom", i + 1, "pause"), customs[i].pause);
        doc.writeString(section, numberedKey("custom", i + 1, "name"), customs[i].name);
    }
}

PtzProtocolFile::PtzProtocolFile(std::string path)
    : path_(std::move(path))
{
}

std::string PtzProtocolFile::workPath() const
{
    // ptzprotocol.ini -> ptzprotocol1.ini beside it.
    const auto dot = path_.rfind('.');
    const auto slash = path_.rfind('/');
    // A dot inside a directory name is not an extension: "/data.d/ptz" becomes "/data.d/ptz1", and
    // a path with no dot simply gets "1" appended.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path_ + "1";
    return path_.substr(0, dot) + "1" + path_.substr(dot);
}

std::vector<std::string> PtzProtocolFile::listNames() const
{
    platform::IniDocument doc;
    // Load errors are ignored here and in the lookups below; whatever doc then holds is scanned.
    loadDocument(path_, doc, nullptr);
    std::vector<std::string> names;
    const int count = sectionCount(doc);
    for (int i = 1; i <= count; ++i) {
        std::string name = doc.readString(protocolSection(i), "name", "");
        // Sections with an empty name are skipped, so the list can be shorter than count().
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

int32_t PtzProtocolFile::findId(std::string_view name) const
{
    platform::IniDocument doc;
    loadDocument(path_, doc, nullptr);
    const int count = sectionCount(doc);
    for (int i = 1; i <= count; ++i) {
        // The first section with the name wins. 0 is returned when none has the name, and also for
        // a match that has no id key.
        if (doc.readString(protocolSection(i), "name", "") == name)
            return doc.readInt(protocolSection(i), "id", 0);
    }
    return 0;
}

std::string PtzProtocolFile::findName(int32_t id) const
{
    platform::IniDocument doc;
    loadDocument(path_, doc, nullptr);
    const int count = sectionCount(doc);
    for (int i = 1; i <= count; ++i) {
        // Asking for id 0 matches the first section without an id key; load does the same.
        if (doc.readInt(protocolSection(i), "id", 0) == id)
            return doc.readString(protocolSection(i), "name", "");
    }
    return {};
}

bool PtzProtocolFile::load(int32_t id, PtzProtocol& protocol) const
{
    platform::IniDocument doc;
    loadDocument(path_, doc, nullptr);
    const int count = sectionCount(doc);
    for (int i = 1; i <= count; ++i) {
        // On false, protocol is left untouched.
        if (doc.readInt(protocolSection(i), "id", 0) == id) {
            protocol = PtzProtocol::read(doc, protocolSection(i));
            return true;
        }
    }
    return false;
}

int PtzProtocolFile::count() const
{
    platform::IniDocument doc;
    loadDocument(path_, doc, nullptr);
    return sectionCount(doc);
}

std::vector<PtzProtocol> PtzProtocolFile::loadAll() const
{
    platform::IniDocument doc;
    loadDocument(path_, doc, nullptr);
    return readAll(doc);
}

int32_t PtzProtocolFile::add(PtzProtocol& protocol, std::string* errorText)
{
    if (protocol.name.empty()) {
        setError(errorText, "the protocol name is empty");
        return 0;
    }
    int32_t newId = 0;
    std::string refusal;
    std::string ioError;
    const bool written = platform::updateProfile(
        path_, platform::kDefaultFileMode,
        [&](platform::IniDocument& doc) {
            // existing holds sections 1 to sectionCount of the document updateProfile loaded, in
            // order.
            const std::vector<PtzProtocol> existing = readAll(doc);
            if (std::any_of(existing.begin(), existing.end(), [&](const PtzProtocol& p) { return p.name == protocol.name; })) {
                refusal = "the protocol name \"" + protocol.name + "\" already exists";
                return;
            }
            // A next_id that fell behind the ids in use (a hand-edited or damaged file) would
            // give two protocols one id, and cameras would steer with the wrong one.
            int32_t id = doc.readInt(kGeneral, kNextId, kFirstId);
            // For example, next_id 5 with ids 3 and 7 in use gives id 8, and next_id becomes 9.
            for (const PtzProtocol& p : existing)
                id = std::max(id, p.id + 1);
            if (id <= 0)
                id = kFirstId;
            // The new protocol takes the section after the counted ones, protocol_<total>, and
            // total is rewritten to match.
            const int total = static_cast<int>(existing.size()) + 1;
            doc.writeInt(kGeneral, kNextId, id + 1);
            doc.writeInt(kGeneral, kTotal, total);
            PtzProtocol stored = protocol;
            stored.id = id;
            stored.write(doc, protocolSection(total), PtzProtocol::SerialSettings::Include);
            newId = id;
        },
        &ioError);
    // A name refusal is reported ahead of any write error.
    if (!refusal.empty()) {
        setError(errorText, refusal);
        return 0;
    }
    // newId stays 0 when the callback did not reach its end.
    if (!written || newId == 0) {
        setError(errorText, "cannot write " + path_ + ": " + ioError);
        return 0;
    }
    // Only a successful add changes the caller's protocol, giving it the new id.
    protocol.id = newId;
    return newId;
}

bool PtzProtocolFile::update(const PtzProtocol& protocol, PtzProtocol::SerialSettings serial, std::string* errorText)
{
    if (protocol.name.empty()) {
        setError(errorText, "the protocol name is empty");
        return false;
    }
    std::string refusal;
    bool found = false;
    std::string ioError;
    const bool written = platform::updateProfile(
        path_, platform::kDefaultFileMode,
        [&](platform::IniDocument& doc) {
            const std::vector<PtzProtocol> existing = readAll(doc);
            int position = 0;
            // The first section with the id is the one rewritten. Any other section with the same
            // name refuses the change, so keeping a protocol's own name passes, but taking another
            // protocol's name fails.
            for (std::size_t i = 0; i < existing.size(); ++i) {
                if (existing[i].id == protocol.id && position == 0)
                    position = static_cast<int>(i) + 1;
                else if (existing[i].name == protocol.name)
                    refusal = "the protocol name \"" + protocol.name + "\" already exists";
            }
            // A missing id is reported ahead of a name clash.
            if (position == 0) {
                refusal = "no protocol has id " + std::to_string(protocol.id);
                return;
            }
            if (!refusal.empty())
                return;
            // Rewritten at its own section number; serial decides whether the serial keys change.
            protocol.write(doc, protocolSection(position), serial);
            found = true;
        },
        &ioError);
    if (!refusal.empty()) {
        setError(errorText, refusal);
        return false;
    }
    // found stays false when the callback returned early or never ran.
    if (!written || !found) {
        setError(errorText, "cannot write " + path_ + ": " + ioError);
        return false;
    }
    return true;
}

int32_t PtzProtocolFile::remove(int32_t id, std::string* errorText)
{
    platform::IniDocument doc;
    // A file that fails to load returns -1 with the load error.
    if (!loadDocument(path_, doc, errorText))
        return -1;
    const std::vector<PtzProtocol> existing = readAll(doc);
    std::vector<PtzProtocol> kept;
    int removedAt = -1;
    for (std::size_t i = 0; i < existing.size(); ++i) {
        // Only the first section with the id goes; a later section with the same id stays.
        if (existing[i].id == id && removedAt < 0)
            removedAt = static_cast<int>(i);
        else
            kept.push_back(existing[i]);
    }
    if (removedAt < 0) {
        setError(errorText, "no protocol has id " + std::to_string(id));
        return -1;
    }

    // The others, renumbered from 1, go to the work file first; the protocol file is then
    // replaced in one rename, so a failure at any step leaves the old file whole. Each kept
    // protocol is written from its own section with the keys the user had (a section written
    // without serial settings keeps using the defaults).
    platform::IniDocument work;
    work.writeInt(kGeneral, kTotal, static_cast<int32_t>(kept.size()));
    // next_id is carried over unchanged from the old file.
    work.writeInt(kGeneral, kNextId, doc.readInt(kGeneral, kNextId, kFirstId));
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i].write(work, protocolSection(static_cast<int>(i) + 1), PtzProtocol::SerialSettings::Include);

    std::string ioError;
    // The work file is saved first; if that fails, the protocol file is not written at all.
    if (!work.saveFile(workPath(), platform::kDefaultFileMode, &ioError)
        || !work.saveFile(path_, platform::kDefaultFileMode, &ioError)) {
        setError(errorText, "cannot write the protocol file: " + ioError);
        return -1;
    }
    // Returns -1 on failure and 0 when no protocol is left. Otherwise it returns the id now at the
    // removed position, or the new last one when the last was removed. With ids 4, 6, 9, removing
    // 6 returns 9 and removing 9 returns 6.
    if (kept.empty())
        return 0;
    const auto at = std::min(static_cast<std::size_t>(removedAt), kept.size() - 1);
    return kept[at].id;
}

} // namespace vantry::station::services
