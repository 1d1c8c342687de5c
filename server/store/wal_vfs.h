// A SQLite VFS over the system's default one that writes each commit to
// the write-ahead log with one system call. SQLite writes a frame as two
// writes (its 24-byte header, then the page), so a commit of n pages
// costs 2n writes and about 3n page-cache updates in the kernel; here the
// contiguous writes of a transaction gather in memory and go out as one
// write once the commit frame's page is written, before SQLite makes the
// commit visible to any reader. Every other operation on the log (read,
// sync, truncate, size, close, a write elsewhere) writes what is gathered
// first, and a failed write is the error of the call that made it, so a
// commit never reports success without its frames in the file.
// Files other than the log are the default VFS's own, untouched.
#pragma once

namespace qp::server {

// Registers the VFS once (not as the default) and gives its name for
// sqlite3_open_v2; nullptr when SQLite has no default VFS to wrap.
const char* walGatheringVfs();

}  // namespace qp::server
