// Keeps root from leaving files in another user's database directory:
// SQLite makes files beside the database (its -wal and -shm files, a new
// database), and made by root they would shut the service's user out.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qp::server {

// Whether a process of user euid may open the database at path: anyone
// but root may; root only when the database (or, while it does not exist
// yet, the nearest existing directory above it) belongs to root. Fails
// with "the database <path> belongs to user <name>; run this as that
// user: runuser -u <name> -- quillpost-server ...", or a stat error.
Error checkDatabaseOwner(const std::string& path, uid_t euid);

}  // namespace qp::server
