// The simulated registry: a tree of keys in memory, optionally backed by a
// file that every change rewrites (sim::useRegistryFile).
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// One named entry of a key. The name keeps the letter case it was first stored with, while
// findValue compares in lower case. An empty name is an ordinary entry here and serves as the
// key's default value.
struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;   // string types as UTF-16LE, as Windows keeps them
};

struct Key {
    std::u16string name;   // as created
    std::u16string path;   // full path in lower case, "hkey_current_user\software\..."
    // Being sorted by the lower-case name, the map also fixes the order in which enumKey numbers
    // the subkeys and saveKey writes them.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;   // by lower-case name
    // Kept in order of creation, which is the index enumValue uses; erasing one moves the later
    // ones down by one.
    std::vector<Value> values;
    // Set by markDeleted when the key leaves the tree; keyOf then answers ERROR_KEY_DELETED to
    // handles that are still open on it.
    bool deleted = false;
};

// What an HKEY from openKey stands for. Each open makes its own object, so two handles on one key
// can carry different rights. The shared pointer keeps the Key in memory after it has been deleted
// from the tree.
struct KeyObject : sim::KernelObject {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
    const char* kind() const override { return "key"; }
};

// State shared by the whole simulation. The mutex is not recursive, so helpers that run under the
// lock reach the state through reg() and must not take the lock again.
struct Registry {
    std::mutex lock;
    std::shared_ptr<Key> machine, user, users;
    std::string file;   // empty: in memory only
    // Paths are spelled as in Key::path, with full root names; failRegistryKey expands the short
    // forms before storing them.
    std::map<std::u16string, DWORD> failingKeys;   // lower-case path -> error
    bool machineReadOnly = false;   // the process is not an administrator's
};

// Constructed on first use, so the reset hook registered during static initialisation does not
// depend on initialisation order. The roots are still null until ready() has run once.
Registry& reg()
{
    static Registry r;
    return r;
}

char16_t lowerChar(char16_t c)
{
    // Folds ASCII and the Latin-1 capitals, whose small forms lie 32 higher: 0xC9 becomes 0xE9.
    // 0xD7 is the multiplication sign and has no small form. Other characters pass unchanged, so
    // names that differ in the case of, say, Greek letters count as different.
    if (c >= u'A' && c <= u'Z')
        return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return static_cast<char16_t>(c + 32);
    return c;
}

std::u16string lower(const std::u16string& s)
{
    std::u16string out = s;
    std::transform(out.begin(), out.end(), out.begin(), lowerChar);
    return out;
}

// A key's value by name, in any letter case.
std::vector<Value>::iterator findValue(std::vector<Value>& values, const std::u16string& name)
{
    auto low = lower(name);
    return std::find_if(values.begin(), values.end(), [&](const Value& x) { return lower(x.name) == low; });
}

std::shared_ptr<Key> newRoot(const char16_t* name)
{
    auto k = std::make_shared<Key>();
    k->name = name;
    k->path = lower(name);
    return k;
}

// Under the lock.
std::shared_ptr<Key> child(const std::shared_ptr<Key>& parent, const std::u16string& name, bool create)
{
    // The map is searched by the folded name, but a new key keeps the caller's spelling in name.
    // Asking for "SOFTWARE" and later "Software" gives the same key, still called "SOFTWARE".
    auto low = lower(name);
    auto it = parent->subkeys.find(low);
    if (it != parent->subkeys.end())
        return it->second;
    if (!create)
        return nullptr;
    auto k = std::make_shared<Key>();
    k->name = name;
    // The path is built once from the parent's and then stays fixed; failing and machineDenied
    // match against it, so it must remain in lower case.
    k->path = parent->path + u"\\" + low;
    parent->subkeys[low] = k;
    return k;
}

// Replaces the three roots with fresh ones holding the few keys present from the start. It takes
// no lock itself; callers hold it, and neither the backing file nor the failure settings are
// touched.
void emptyRegistry()
{
    Registry& r = reg();
    r.machine = newRoot(u"HKEY_LOCAL_MACHINE");
    r.user = newRoot(u"HKEY_CURRENT_USER");
    r.users = newRoot(u"HKEY_USERS");
    child(child(r.machine, u"SOFTWARE", true), u"Classes", true);
    child(r.user, u"Software", true);
}

// Entry point for code that does not hold the lock yet. The first call builds the tree under the
// lock and releases it before returning, so the caller can then lock the mutex itself. Calling it
// for the first time with the lock held would deadlock.
Registry& ready()
{
    static const bool initialised = [] {
        std::lock_guard<std::mutex> g(reg().lock);
        emptyRegistry();
        return true;
    }();
    (void)initialised;
    return reg();
}

// Runs the registration during static initialisation. The hook detaches the backing file by
// forgetting its name and does not save, so what is on disk stays as it was.
const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(ready().lock);
    emptyRegistry();
    reg().file.clear();
    reg().failingKeys.clear();
    reg().machineReadOnly = false;
});

bool isPredefined(HKEY h)
{
    return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// Resolves a handle under the lock: the key and its access, or an error.
LSTATUS keyOf(HKEY h, std::shared_ptr<Key>& key, REGSAM& access)
{
    Registry& r = reg();
    // The predefined roots have no KeyObject to hold rights, so they count as opened with full
    // access; a real handle replaces this with its own rights below.
    access = KEY_ALL_ACCESS | DELETE;
    if (h == HKEY_LOCAL_MACHINE)
        key = r.machine;
    else if (h == HKEY_CURRENT_USER)
        key = r.user;
    else if (h == HKEY_USERS)
        key = r.users;
    else if (h == HKEY_CLASSES_ROOT)
        key = child(child(r.machine, u"SOFTWARE", true), u"Classes", true);
    else {
        auto object = sim::objectAs<KeyObject>(reinterpret_cast<HANDLE>(h));
        if (object == nullptr)
            return ERROR_INVALID_HANDLE;
        key = object->key;
        access = object->access;
    }
    // The Key object outlives its removal while a handle refers to it, so the flag is the sign
    // that it no longer belongs to the tree.
    if (key->deleted)
        return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// The start of the calls on an open key: holds the registry lock for its
// lifetime and finds the key behind the handle; `error` is the handle's
// fault, or ERROR_ACCESS_DENIED where it lacks `needed` (0: nothing asked).
struct LockedKey {
    LockedKey(HKEY h, REGSAM needed) : guard(ready().lock)
    {
        REGSAM access = 0;
        error = keyOf(h, key, access);
        // One common bit is enough to pass, so needed should name a single right, as the callers
        // here do.
        if (error == ERROR_SUCCESS && needed != 0 && !(access & needed))
            error = ERROR_ACCESS_DENIED;
    }
    // Declared first on purpose: members are built in this order and destroyed in reverse, so the
    // lock is held before key is set and until key has been released.
    std::lock_guard<std::mutex> guard;
    std::shared_ptr<Key> key;
    LSTATUS error;
};

// Drops empty parts, so doubled and trailing separators vanish: "A\\B\" gives A and B. An empty
// path, or one of separators alone, gives no parts and so means the key the handle stands for.
std::vector<std::u16string> split(const std::u16string& path)
{
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// A key path configured to fail (sim::failRegistryKey), under the lock.
bool failing(const std::u16string& path, LSTATUS& error)
{
    // The added separator keeps the match on whole names: a failure on "...\foo" also covers
    // "...\foo\bar" but not "...\foobar". The map is sorted and a prefix sorts before its
    // extensions, so an ancestor's error wins over that of a key below it.
    for (auto& f : reg().failingKeys)
        if (path == f.first || path.compare(0, f.first.size() + 1, f.first + u"\\") == 0) {
            error = static_cast<LSTATUS>(f.second);
            return true;
        }
    return false;
}

// Without an administrator's rights HKEY_LOCAL_MACHINE is read-only: no key
// is made, opened for writing or deleted there and no value changes; under
// the lock.
bool machineDenied(const std::u16string& path)
{
    static const std::u16string root = u"hkey_local_machine";
    return reg().machineReadOnly
           && (path == root || path.compare(0, root.size() + 1, root + u"\\") == 0);
}

// Rights that openKey refuses under HKEY_LOCAL_MACHINE while it is read-only; asking for one of
// them is enough, whereas a plain KEY_READ open still succeeds.
constexpr REGSAM WriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | 0x00040000L | 0x00080000L;

// Leaves error untouched when it returns false. Callers pass an uninitialised variable and may
// read it only after a true result.
bool injected(const char* function, LSTATUS& error)
{
    uint32_t code = 0;
    if (!sim::takeFailure(function, &code))
        return false;
    error = static_cast<LSTATUS>(code);
    return true;
}

// Logs a call on a named key or value; true (with the code) when a failure
// was injected into it.
bool loggedCallFails(const char* function, const std::u16string& name, LSTATUS& error)
{
    // Recorded before the failure is looked up, so a call that is made to fail still appears in
    // the log.
    sim::recordCall(function, sim::toUtf8(name.c_str()));
    return injected(function, error);
}

// Persistence -----------------------------------------------------------------
// One line per key, "[HKEY_CURRENT_USER\Software\Name]", then one line per
// value, name=type:hex-bytes. Names are UTF-8 with %XX for '%', '=', '[', ']',
// '\' inside a name and control characters.

std::string escape(const std::u16string& name, bool inPath)
{
    std::string utf8 = sim::toUtf8(name.c_str());
    std::string out;
    for (unsigned char c : utf8) {
        // These characters have a meaning in the file's syntax, so load could not tell them from
        // separators: "a=b" is written as "a%3Db". The unsigned loop variable keeps UTF-8 bytes of
        // 0x80 and above out of the c < 0x20 test, and they are copied as they are.
        if (c < 0x20 || c == '%' || c == '=' || c == '[' || c == ']' || (!inPath && c == '\\')) {
            // Room for the percent sign, two digits and the terminating NUL.
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Escapes one name of a key path. A backslash within the name becomes %5C, because load splits the
// path at raw backslashes before it unescapes the parts.
std::string escapeComponent(const std::u16string& name)
{
    std::string s = escape(name, true);
    std::string out;
    for (char c : s)
        out += c == '\\' ? std::string("%5C") : std::string(1, c);
    return out;
}

std::u16string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the percent sign; a shorter tail is copied literally. Bytes
        // are gathered first and converted together at the end, since one character may span
        // several UTF-8 bytes.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return sim::toUtf16(out);
}

// Writes the key's line and values before going down into its subkeys, so that the value lines
// follow the key they belong to. The type is decimal and the data hexadecimal: a REG_SZ called
// Name holding "A" and its NUL becomes Name=1:41000000.
void saveKey(std::ostream& out, const Key& k, const std::string& path)
{
    out << '[' << path << "]\n";
    for (auto& v : k.values) {
        out << escape(v.name, false) << '=' << v.type << ':';
        static const char* hex = "0123456789abcdef";
        for (uint8_t b : v.data)
            out << hex[b >> 4] << hex[b & 15];
        out << '\n';
    }
    for (auto& s : k.subkeys)
        saveKey(out, *s.second, path + "\\" + escapeComponent(s.second->name));
}

// Under the lock; a failure to write leaves the registry in memory as it is.
void save()
{
    Registry& r = reg();
    if (r.file.empty())
        return;
    // The tree goes to a neighbouring file that then replaces the real one by rename. If opening
    // or flushing fails, the function returns before the rename and the previous file stays whole.
    // The inner block closes the stream before the rename.
    std::string tmp = r.file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return;
        // load does not check this line: no key is current yet when it is read, so it is skipped
        // like other lines that do not parse.
        out << "tessaril-registry 1\n";
        saveKey(out, *r.machine, "HKEY_LOCAL_MACHINE");
        saveKey(out, *r.user, "HKEY_CURRENT_USER");
        saveKey(out, *r.users, "HKEY_USERS");
        if (!out.flush())
            return;
    }
    std::rename(tmp.c_str(), r.file.c_str());
}

// Under the lock: replaces the tree with the file's content. Lines that do
// not parse are skipped; a missing file gives an empty registry.
bool load(const std::string& file)
{
    emptyRegistry();
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    std::shared_ptr<Key> current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // Cleared before the path is examined, so that after a header with no parts or an
            // unknown root the values that follow are skipped and not added to the previous key.
            current = nullptr;
            std::string path = line.substr(1, line.size() - 2);
            std::vector<std::string> parts;
            std::stringstream ss(path);
            std::string part;
            while (std::getline(ss, part, '\\'))
                if (!part.empty())
                    parts.push_back(part);
            if (parts.empty())
                continue;
            // Root names must match exactly as saveKey writes them. Missing keys along the rest of
            // the path are created, so a header does not depend on its parents having been listed
            // earlier.
            std::shared_ptr<Key> k = parts[0] == "HKEY_LOCAL_MACHINE" ? reg().machine
                                     : parts[0] == "HKEY_CURRENT_USER" ? reg().user
                                     : parts[0] == "HKEY_USERS"        ? reg().users
                                                                        : nullptr;
            for (size_t i = 1; k != nullptr && i < parts.size(); ++i)
                k = child(k, unescape(parts[i]), true);
            current = k;
            continue;
        }
        auto eq = line.find('=');
        // The colon is looked for after the equals sign because names may contain a raw colon: in
        // "a:b=4:05000000" the name is "a:b", the type 4 and the data four bytes.
        auto colon = line.find(':', eq == std::string::npos ? 0 : eq);
        if (current == nullptr || eq == std::string::npos || colon == std::string::npos)
            continue;
        std::string hexData = line.substr(colon + 1);
        // Two digits make a byte, so an odd length or a foreign character rejects the whole value
        // rather than storing part of it. Empty data is accepted.
        if (hexData.size() % 2 != 0 || hexData.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        Value v;
        v.name = unescape(line.substr(0, eq));
        v.type = static_cast<DWORD>(std::strtoul(line.substr(eq + 1, colon - eq - 1).c_str(), nullptr, 10));
        for (size_t i = 0; i < hexData.size(); i += 2)
            v.data.push_back(static_cast<uint8_t>(std::strtoul(hexData.substr(i, 2).c_str(), nullptr, 16)));
        auto& values = current->values;
        // If a name occurs twice under one key, in whatever letter case, the later line replaces
        // the earlier value in its place.
        auto it = findValue(values, v.name);
        if (it != values.end())
            *it = std::move(v);
        else
            values.push_back(std::move(v));
    }
    return true;
}

bool makeDirectories(const std::string& path)
{
    // Makes the directories leading to a file but not the last component: "/a/b/registry" creates
    // /a and /a/b. Starting at 1 skips the leading slash, and a directory that exists already is
    // no error.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') {
            std::string dir = path.substr(0, i);
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    return true;
}

// The functions, over UTF-16 names ----------------------------------------------

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Common body of the open and create calls. It builds the full target path, applies the configured
// failures and the read-only rule to it, then walks down part by part, creating what is missing if
// create is set. The rights held by hKey are not consulted; the new handle gets those asked for in
// sam.
LSTATUS openKey(const char* function, HKEY hKey, const std::u16string& subKey, REGSAM sam, bool create,
                PHKEY result, LPDWORD disposition)
{
    sim::recordCall(function, sim::toUtf8(subKey.c_str()));
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    LSTATUS error;
    // Checked after the result has been cleared, so the caller finds a null handle on an injected
    // failure too.
    if (injected(function, error))
        return error;
    if (!subKey.empty() && subKey[0] == u'\\')
        return ERROR_BAD_PATHNAME;   // doubled and trailing separators are accepted
    LockedKey locked(hKey, 0);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    std::shared_ptr<Key> key = locked.key;
    bool created = false;
    auto parts = split(subKey);
    // Starts from the key's stored path, so a key reached through HKEY_CLASSES_ROOT or another
    // open handle is judged by the same full path as one opened from its root.
    std::u16string path = key->path;
    for (auto& p : parts)
        path += u"\\" + lower(p);
    // Tested on the complete path before the walk, so a refused call leaves no half-made chain of
    // keys behind.
    if (failing(path, error))
        return error;
    if (machineDenied(path) && (sam & WriteRights) != 0)
        return ERROR_ACCESS_DENIED;
    for (auto& p : parts) {
        auto next = child(key, p, false);
        if (next == nullptr) {
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            // Catches creation with read-only rights, which passed the test above. Since path is
            // the final target, the first missing part already fails and nothing is added.
            if (machineDenied(path))
                return ERROR_ACCESS_DENIED;
            next = child(key, p, true);
            // Set if at least one part of the path had to be made; the disposition then reports a
            // new key, and the file is rewritten once for the whole chain.
            created = true;
        }
        key = next;
    }
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    if (created)
        save();
    auto object = std::make_shared<KeyObject>();
    object->key = key;
    // The flags that choose a 32-bit or 64-bit view are not rights, and there is a single tree for
    // both.
    object->access = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    *result = reinterpret_cast<HKEY>(sim::addHandle(object));
    return ERROR_SUCCESS;
}

// Returns the value's bytes as the caller sees them (ANSI for the A calls).
std::vector<uint8_t> visibleData(const Value& v, bool ansi)
{
    // Stored strings are UTF-16LE; the A calls see one byte per character, with a question mark
    // for what does not fit. The bytes 41 00 AC 20 (A and the euro sign) become 41 3F. Other types
    // and the W calls get the stored bytes unchanged.
    if (!ansi || !isStringType(v.type))
        return v.data;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8);
        out.push_back(c <= 0xFF ? static_cast<uint8_t>(c) : '?');
    }
    return out;
}

LSTATUS copyData(const std::vector<uint8_t>& bytes, LPBYTE data, LPDWORD size)
{
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    // With neither buffer nor size the call merely tells that the value exists. With a size alone
    // it reports the bytes needed.
    if (size == nullptr)
        return ERROR_SUCCESS;
    if (data != nullptr) {
        // Nothing is copied into a buffer that is too small; the size needed is stored so that the
        // caller can allocate and call again.
        if (*size < bytes.size()) {
            *size = static_cast<DWORD>(bytes.size());
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which must not be passed to memcpy.
        if (!bytes.empty())
            std::memcpy(data, bytes.data(), bytes.size());
    }
    *size = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS queryValue(const char* function, HKEY hKey, const std::u16string& name, LPDWORD type, LPBYTE data,
                   LPDWORD size, bool ansi)
{
    LSTATUS error;
    if (loggedCallFails(function, name, error))
        return error;
    LockedKey locked(hKey, KEY_QUERY_VALUE);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    auto it = findValue(key->values, name);
    if (it == key->values.end())
        return ERROR_FILE_NOT_FOUND;
    // Written before the data is copied, so the caller learns the type even when the answer is
    // ERROR_MORE_DATA.
    if (type != nullptr)
        *type = it->type;
    return copyData(visibleData(*it, ansi), data, size);
}

LSTATUS setValue(const char* function, HKEY hKey, const std::u16string& name, DWORD type, const BYTE* data,
                 DWORD size, bool ansi)
{
    LSTATUS error;
    if (loggedCallFails(function, name, error))
        return error;
    // A null pointer is accepted with size 0 and stores a value without data.
    if (data == nullptr && size != 0)
        return ERROR_NOACCESS;
    LockedKey locked(hKey, KEY_SET_VALUE);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    // Asked on each write although openKey already refuses write access, because a handle may have
    // been opened while the hive was still writable, and the predefined root carries full rights.
    if (machineDenied(key->path))
        return ERROR_ACCESS_DENIED;
    Value v;
    v.name = name;
    v.type = type;
    // Widens each byte to a UTF-16 unit by adding a zero high byte, the reverse of visibleData: 41
    // 00 is stored as 41 00 00 00. Terminators are kept as passed and none is added.
    if (ansi && isStringType(type)) {
        for (DWORD i = 0; i < size; ++i) {
            v.data.push_back(data[i]);
            v.data.push_back(0);
        }
    } else if (size != 0) {
        v.data.assign(data, data + size);
    }
    auto it = findValue(key->values, name);
    if (it != key->values.end()) {
        v.name = it->name;   // an existing value keeps its name's case
        *it = std::move(v);
    } else {
        key->values.push_back(std::move(v));
    }
    save();
    return ERROR_SUCCESS;
}

LSTATUS deleteValue(const char* function, HKEY hKey, const std::u16string& name)
{
    LSTATUS error;
    if (loggedCallFails(function, name, error))
        return error;
    LockedKey locked(hKey, KEY_SET_VALUE);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    if (machineDenied(key->path))
        return ERROR_ACCESS_DENIED;
    auto it = findValue(key->values, name);
    if (it == key->values.end())
        return ERROR_FILE_NOT_FOUND;
    key->values.erase(it);
    save();
    return ERROR_SUCCESS;
}

// Marks the key and everything below it, so that handles open anywhere in the removed branch stop
// working, not just those on its top.
void markDeleted(Key& k)
{
    k.deleted = true;
    for (auto& s : k.subkeys)
        markDeleted(*s.second);
}

// Common body of RegDeleteKey and RegDeleteTree, told apart by tree. The path is followed to the
// last part's parent, because the entry must be erased from the parent's map.
LSTATUS deleteKey(const char* function, HKEY hKey, const std::u16string& subKey, bool tree)
{
    LSTATUS error;
    if (loggedCallFails(function, subKey, error))
        return error;
    LockedKey locked(hKey, 0);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    std::shared_ptr<Key> parent = locked.key;
    auto parts = split(subKey);
    // No parts means the handle's own key. The tree form marks the subkeys as deleted but not the
    // key itself, so the handle stays usable.
    if (parts.empty()) {
        if (!tree)
            return ERROR_INVALID_PARAMETER;
        // RegDeleteTree with no subkey empties the key itself.
        for (auto& s : parent->subkeys)
            markDeleted(*s.second);
        parent->subkeys.clear();
        parent->values.clear();
        save();
        return ERROR_SUCCESS;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = child(parent, parts[i], false);
        if (parent == nullptr)
            return ERROR_FILE_NOT_FOUND;
    }
    auto low = lower(parts.back());
    auto it = parent->subkeys.find(low);
    if (it == parent->subkeys.end())
        return ERROR_FILE_NOT_FOUND;
    if (failing(it->second->path, error))
        return error;
    if (machineDenied(it->second->path))
        return ERROR_ACCESS_DENIED;
    // Without tree a key that still has subkeys is refused; its values do not prevent deletion.
    if (!tree && !it->second->subkeys.empty())
        return ERROR_ACCESS_DENIED;
    // Has to come before the erase, which invalidates the iterator and may release the last
    // reference to the key.
    markDeleted(*it->second);
    parent->subkeys.erase(it);
    save();
    return ERROR_SUCCESS;
}

// Copies a name for the Enum calls: *count is the buffer's characters with
// the NUL on entry and the name's length without it on return.
template <typename Char>
LSTATUS copyName(const std::u16string& name, Char* buffer, LPDWORD count)
{
    if (buffer == nullptr || count == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The name "Run" needs a count of at least 4 and gives 3 back. When the buffer is too small,
    // both buffer and count are left as they were.
    if (name.size() + 1 > *count)
        return ERROR_MORE_DATA;
    // A single-byte Char marks the A version, where characters above 0xFF become question marks as
    // in visibleData.
    for (size_t i = 0; i < name.size(); ++i)
        buffer[i] = static_cast<Char>(sizeof(Char) == 1 && name[i] > 0xFF ? u'?' : name[i]);
    buffer[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

template <typename Char>
LSTATUS enumKey(const char* function, HKEY hKey, DWORD index, Char* name, LPDWORD count)
{
    LSTATUS error;
    if (injected(function, error))
        return error;
    LockedKey locked(hKey, KEY_ENUMERATE_SUB_KEYS);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    if (index >= key->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    // The index is a position in the sorted map, so adding or deleting subkeys between calls can
    // shift the ones that follow. A caller that deletes while enumerating has to allow for that.
    auto it = key->subkeys.begin();
    std::advance(it, index);
    return copyName(it->second->name, name, count);
}

template <typename Char>
LSTATUS enumValue(const char* function, HKEY hKey, DWORD index, Char* name, LPDWORD count, LPDWORD type,
                  LPBYTE data, LPDWORD size)
{
    LSTATUS error;
    if (injected(function, error))
        return error;
    LockedKey locked(hKey, KEY_QUERY_VALUE);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    if (index >= key->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& v = key->values[index];
    // The name is copied first and an error there ends the call, with type, data and size
    // untouched. If it is the data that does not fit, name and type have already been written.
    if ((error = copyName(v.name, name, count)) != ERROR_SUCCESS)
        return error;
    if (type != nullptr)
        *type = v.type;
    return copyData(visibleData(v, sizeof(Char) == 1), data, size);
}

// Gathers the counts and maxima in one pass under the lock; null outputs are skipped. Name lengths
// are in characters without the NUL, so a buffer for copyName needs one more. Data lengths are in
// bytes as the caller would see them: a string of 8 stored bytes counts as 4 for the A call.
LSTATUS queryInfo(HKEY hKey, LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD values, LPDWORD maxValueNameLen,
                  LPDWORD maxValueLen, bool ansi)
{
    LockedKey locked(hKey, 0);
    if (locked.error != ERROR_SUCCESS)
        return locked.error;
    const std::shared_ptr<Key>& key = locked.key;
    DWORD maxKey = 0, maxName = 0, maxData = 0;
    for (auto& s : key->subkeys)
        maxKey = std::max<DWORD>(maxKey, static_cast<DWORD>(s.second->name.size()));
    for (auto& v : key->values) {
        maxName = std::max<DWORD>(maxName, static_cast<DWORD>(v.name.size()));
        maxData = std::max<DWORD>(maxData, static_cast<DWORD>(visibleData(v, ansi).size()));
    }
    if (subKeys != nullptr)
        *subKeys = static_cast<DWORD>(key->subkeys.size());
    if (maxSubKeyLen != nullptr)
        *maxSubKeyLen = maxKey;
    if (values != nullptr)
        *values = static_cast<DWORD>(key->values.size());
    if (maxValueNameLen != nullptr)
        *maxValueNameLen = maxName;
    if (maxValueLen != nullptr)
        *maxValueLen = maxData;
    return ERROR_SUCCESS;
}

std::u16string a(LPCSTR s)
{
    return sim::detail::fromAnsi(s);
}

std::u16string w(LPCWSTR s)
{
    // A null name becomes the empty one, which means the default value in the value calls and the
    // handle's own key in openKey and deleteKey.
    return s == nullptr ? std::u16string() : std::u16string(s);
}

} // namespace

namespace sim {

bool useRegistryFile(const std::string& path)
{
    std::lock_guard<std::mutex> g(ready().lock);
    // The name is kept even if load finds no file; the next change then writes one. The result
    // tells whether an existing file could be opened, not whether its lines parsed.
    reg().file = path;
    makeDirectories(path);
    return load(path);
}

std::string defaultRegistryFile()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With /data the
    // result is /data/tessaril/registry.
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/tessaril/registry";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.local/share/tessaril/registry";
}

// Returns the path in use whether or not a file was there to load.
std::string useDefaultRegistryFile()
{
    std::string path = defaultRegistryFile();
    useRegistryFile(path);
    return path;
}

// Takes effect for handles that are already open too, since setValue and deleteValue test the flag
// on each call.
void setMachineHiveWritable(bool writable)
{
    std::lock_guard<std::mutex> g(ready().lock);
    reg().machineReadOnly = !writable;
}

// Makes openKey and deleteKey fail with error for this key and those below it; value calls on
// handles already open do not look at the list. A second call for the same path replaces the
// error.
void failRegistryKey(const std::string& path, uint32_t error)
{
    std::lock_guard<std::mutex> g(ready().lock);
    std::u16string p = lower(toUtf16(path));
    while (!p.empty() && p.back() == u'\\')
        p.pop_back();
    // Root names as the keys' paths hold them; HKEY_CLASSES_ROOT is a view of HKLM.
    const std::pair<std::u16string, std::u16string> roots[] = {
        {u"hkey_classes_root", u"hkey_local_machine\\software\\classes"},
        {u"hkcr", u"hkey_local_machine\\software\\classes"},
        {u"hklm", u"hkey_local_machine"},
        {u"hkcu", u"hkey_current_user"},
    };
    for (auto& r : roots)
        if (p.compare(0, r.first.size(), r.first) == 0 &&
            (p.size() == r.first.size() || p[r.first.size()] == u'\\')) {
            p = r.second + p.substr(r.first.size());
            break;
        }
    reg().failingKeys[p] = error;
}

void clearRegistryKeyFailures()
{
    std::lock_guard<std::mutex> g(ready().lock);
    reg().failingKeys.clear();
}

} // namespace sim

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return openKey("RegOpenKeyExA", hKey, a(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return openKey("RegOpenKeyExW", hKey, w(lpSubKey), samDesired, false, phkResult, nullptr);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return openKey("RegCreateKeyExA", hKey, a(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return openKey("RegCreateKeyExW", hKey, w(lpSubKey), samDesired, true, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    sim::recordCall("RegCloseKey");
    // The predefined roots are constants and not entries made by addHandle, so closing them
    // succeeds without doing anything.
    if (isPredefined(hKey))
        return ERROR_SUCCESS;
    // Confirms that the handle refers to a key before CloseHandle, which also takes other kinds of
    // handle.
    if (sim::objectAs<KeyObject>(reinterpret_cast<HANDLE>(hKey)) == nullptr)
        return ERROR_INVALID_HANDLE;
    CloseHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return queryValue("RegQueryValueExA", hKey, a(lpValueName), lpType, lpData, lpcbData, true);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    return queryValue("RegQueryValueExW", hKey, w(lpValueName), lpType, lpData, lpcbData, false);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return setValue("RegSetValueExA", hKey, a(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return setValue("RegSetValueExW", hKey, w(lpValueName), dwType, lpData, cbData, false);
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return deleteValue("RegDeleteValueA", hKey, a(lpValueName));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return deleteValue("RegDeleteValueW", hKey, w(lpValueName));
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    return deleteKey("RegDeleteKeyA", hKey, a(lpSubKey), false);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    return deleteKey("RegDeleteKeyW", hKey, w(lpSubKey), false);
}

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return deleteKey("RegDeleteTreeA", hKey, a(lpSubKey), true);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    return deleteKey("RegDeleteTreeW", hKey, w(lpSubKey), true);
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD,
                             PFILETIME)
{
    return enumKey("RegEnumKeyExA", hKey, dwIndex, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR, LPDWORD,
                             PFILETIME)
{
    return enumKey("RegEnumKeyExW", hKey, dwIndex, lpName, lpcchName);
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return enumValue("RegEnumValueA", hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return enumValue("RegEnumValueW", hKey, dwIndex, lpValueName, lpcchValueName, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR, LPDWORD, LPDWORD, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD, PFILETIME)
{
    return queryInfo(hKey, lpcSubKeys, lpcbMaxSubKeyLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, true);
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR, LPDWORD, LPDWORD, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                LPDWORD, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD, PFILETIME)
{
    return queryInfo(hKey, lpcSubKeys, lpcbMaxSubKeyLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, false);
}

LSTATUS WINAPI RegFlushKey(HKEY hKey)
{
    sim::recordCall("RegFlushKey");
    uint32_t injected = 0;
    if (sim::takeFailure("RegFlushKey", &injected))
        return static_cast<LSTATUS>(injected);
    LockedKey locked(hKey, 0);
    // Changes are saved as they happen, so this mainly gives another chance to a save that failed
    // earlier: the whole tree is written again.
    if (locked.error == ERROR_SUCCESS)
        save();
    return locked.error;
}
