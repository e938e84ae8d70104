// The user's own folder for what programs keep between runs (the dispatch log where the host
// executable's folder cannot be written), and making folders that belong to the user alone.
#pragma once

#include <string>

namespace qx {

// This library's folder in the user's state folder, ending in the path separator. Linux:
// $XDG_STATE_HOME/quarlix_serialcm2/ when XDG_STATE_HOME is an absolute path, else
// <home>/.local/state/quarlix_serialcm2/ with HOME when it is absolute, else the home folder of
// the user's entry in the password database. Windows: %LOCALAPPDATA%\quarlix_serialcm2\.
// Empty when the system names no such folder. Nothing is created.
std::string UserStateFolder();

// Creates folder and every missing folder above it, each readable, writable and searchable by
// the user alone (mode 0700 on Linux; on Windows the folder takes the permissions of the one
// it is made in). True when folder is a folder afterwards.
bool MakeUserFolder(const std::string& folder);

// The rules of UserStateFolder alone, from given values (empty for an unset variable).
// XdgStateFolder: xdgStateHome when absolute, else home + "/.local/state" when home is
// absolute, followed by "/quarlix_serialcm2/"; empty when neither is absolute.
std::string XdgStateFolder(const std::string& xdgStateHome, const std::string& home);
// LocalAppDataFolder: localAppData followed by "\quarlix_serialcm2\"; empty when it is empty.
std::string LocalAppDataFolder(const std::string& localAppData);

}  // namespace qx
