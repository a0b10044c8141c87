// The operations that remove or move data on disk, on local paths beneath a
// user's root folder. None raises: a failure is a false result or a French
// text naming the paths (empty on success).
#pragma once

#include <functional>
#include <string>

#include "LocalPath.h"

// Deletes an existing file (a link counts as a file and is removed itself).
// False for a directory, a missing entry, a link that leads out of the root
// (missing to the user), or a file that is open.
bool DeleteLocalFile(const TLocalPath& path);

// Called before each step of a tree delete (tests move folders there).
using TTreeStepObserver = std::function<void()>;

// Deletes a directory with everything below it, however deep, with a
// bounded number of open handles; stops at the first entry that cannot be
// deleted (what went before stays deleted). A link is removed itself and
// never followed, at the top as below; at the top, a link that leads out of
// the root is missing (false). The root folder itself is never
// removed. No folder of the tree is moved by RenameDirSafely while it runs.
// A folder that another program moves meanwhile is followed only until the
// next step: before each step the walk looks whether the folder it stands
// in still lies, level by level, below the top, and the top in its folder
// under its name, and stops where it does not. Such a move can still cost
// the one entry whose deletion had passed its look, and, in a tree more than
// 128 levels deep, a move of a folder more than 128 levels above the one
// being emptied can cost up to ceil(depth / 128) - 1 entries more before
// the walk sees it.
bool DeleteDirTree(const TLocalPath& dir, const TTreeStepObserver& beforeStep = {});

// Why a move failed: the system's reason (errno), and whether it concerns
// the source or the destination.
struct TMoveFailure {
    int Error = 0;
    bool AtSource = false;
    // The folder is inside a tree that a delete is removing.
    bool BeingRemoved = false;
    // The source is a FIFO, a device or a socket, which has no content to
    // copy.
    bool SpecialFile = false;
};

// Moves a file by copying it, comparing the MD5 digests of source and copy,
// and deleting the source only when they agree. The copy is created
// exclusively (an entry that appears meanwhile is never overwritten) and is
// removed again when the copy, its check or the deletion of the source
// fails, so the file then exists only as the source. On failure `failure`
// (when given) says why (EBUSY while a transfer holds the source).
std::string MoveFileWithDigest(const TLocalPath& source, const TLocalPath& destination,
                               TMoveFailure* failure = nullptr);

// Renames a directory; never replaces an existing entry. A folder that is
// being removed by a tree delete, or lies inside one, is not moved; when
// that cannot be looked at, the reason of the look is the failure's. On
// failure `failure` (when given) says why.
std::string RenameDirSafely(const TLocalPath& source, const TLocalPath& destination,
                            TMoveFailure* failure = nullptr);

// The folder part of a local path text: everything before its last "/"
// ("/" for a name at the top).
std::string LocalFolderOf(const std::string& path);
