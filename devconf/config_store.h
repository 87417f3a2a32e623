// The configuration store: every device setting a manager can change, held
// in the dictionary ini for the life of the process and mirrored in
// /etc/ovekagent.conf. Setters change keys, run store_rewrite(), and where
// the boot script depends on them regenerate it (create_rc, boot_script.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <iniparser/iniparser.h>

namespace devconf {

constexpr const char* INI_PATH = "/etc/ovekagent.conf";
constexpr const char* INI_TMP_PATH = "/etc/.ovekagent.conf.tmp";

// Null until main_init has prepared the store. Keys are "section:key",
// lower case; lookups may use any case.
extern dictionary* ini;

// Start-up of the store: load /etc/ovekagent.conf (writing the defaults when
// it cannot be loaded), normalise it through /etc/.ovekagent.conf.tmp,
// rewrite it, and generate /etc/ovekagent.rc and /etc/rc.d/rc.local.
// 0 when the store is ready; -1 when the normalised copy cannot be loaded
// (then the device modules are not to be started).
int main_init();

// Writes the default /etc/ovekagent.conf. Returns 0.
int create_rc_config();

// Rewrites /etc/ovekagent.conf from ini: the header, then the dump. The file
// is replaced whole, never cut or left half written. 0, or -1 when the file
// could not be replaced (it keeps its previous content).
int store_rewrite();

// The header both the default file and every rewrite begin with; written at
// the start of the stream.
void iniparser_clear_ini(const dictionary* d, FILE* stream);

// Value of a key of the store, or null when absent.
const char* ini_getstr(const char* key);
// Sets a key (added at the end when new). 0, or -1 without a store.
int ini_setstr(const char* key, const char* value);

// What a setter changes, remembered first, so that a change that cannot be
// stored leaves the store in memory as it was.
class StoreSnapshot {
public:
    void keep(const char* key);  // its value now, or that it is absent
    void restore();

private:
    struct Kept {
        std::string key;
        bool present;
        std::string value;
    };
    std::vector<Kept> kept_;
};

// A setter's commit: rewrites the store and regenerates the boot script. 0;
// or -1 with errno when either could not be written: then the kept keys go
// back to their old values and the store file is written from them again, so
// that nothing of the change remains.
int store_commit(StoreSnapshot& before);

// Frees the store (tests; the agent keeps it until it ends).
void store_release();

}  // namespace devconf
