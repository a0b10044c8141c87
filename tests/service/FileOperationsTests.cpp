#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileOperations.h"
#include "FileStream.h"
#include "FtpPathMapping.h"
#include "TempDir.h"

namespace {

class FileOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        root = folder / "root";
        outside = folder / "outside";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        WriteFileText(outside + "/keep", "must survive");
    }
    TLocalPath Map(const std::string& ftpPath) { return FtpPathToLocalPath(root, "/", ftpPath); }
    std::string At(const std::string& relative) { return root + "/" + relative; }
    // Runs `remove` on the link "/link" to each target of kLinkCases.
    template <class Remove>
    void ExpectLinksRemoved(const Remove& remove);

    TTempDir folder;
    std::string root, outside;
};

// A link is removed itself, its target untouched, where it stays inside the
// root (its target missing or not); one that leads out of the root is
// missing to the user, as to every other command, and stays.
struct TLinkCase {
    const char* Target;
    bool Removed;
};
const TLinkCase kLinkCases[] = {
    {"f", true},                 // a file inside
    {"d", true},                 // a folder inside
    {"missing", true},           // nothing, inside
    {"../outside/keep", false},  // a file outside
    {"../outside", false},       // a folder outside
    {"../nothing", false},       // nothing, outside
    {"/", false},                // absolute
};

template <class Remove>
void FileOperations::ExpectLinksRemoved(const Remove& remove) {
    for (const TLinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.Target);
        ASSERT_EQ(symlink(c.Target, At("link").c_str()), 0);
        EXPECT_EQ(remove(Map("/link")), c.Removed);
        EXPECT_EQ(PathExists(At("link")), !c.Removed);
        unlink(At("link").c_str());
    }
}

TEST_F(FileOperations, DeleteLocalFile) {
    WriteFileText(At("f"), "x");
    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    ExpectLinksRemoved([](const TLocalPath& link) { return DeleteLocalFile(link); });
    EXPECT_EQ(ReadFileText(outside + "/keep"), "must survive");
    EXPECT_TRUE(PathExists(At("d")));
    EXPECT_TRUE(DeleteLocalFile(Map("/f")));
    EXPECT_FALSE(PathExists(At("f")));
    EXPECT_FALSE(DeleteLocalFile(Map("/f")));
    EXPECT_FALSE(DeleteLocalFile(Map("/d")));
    EXPECT_TRUE(PathExists(At("d")));
    // A file open in a transfer is not deleted.
    WriteFileText(At("busy"), "x");
    {
        TFileStream open(At("busy"), fmOpenRead | fmShareDenyWrite);
        EXPECT_FALSE(DeleteLocalFile(Map("/busy")));
    }
    EXPECT_TRUE(DeleteLocalFile(Map("/busy")));
}

TEST_F(FileOperations, DeleteDirTreeRemovesLinksWithoutDescending) {
    ASSERT_EQ(mkdir(At("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("tree/sub").c_str(), 0755), 0);
    WriteFileText(At("tree/sub/f"), "x");
    WriteFileText(At("tree/.hidden"), "x");
    ASSERT_EQ(symlink(outside.c_str(), At("tree/outlink").c_str()), 0);
    EXPECT_TRUE(DeleteDirTree(Map("/tree")));
    EXPECT_FALSE(PathExists(At("tree")));
    EXPECT_EQ(ReadFileText(outside + "/keep"), "must survive");
    // At the top a link is removed itself, unless it leads out of the root.
    WriteFileText(At("f"), "x");
    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    ExpectLinksRemoved([](const TLocalPath& link) { return DeleteDirTree(link); });
    EXPECT_TRUE(PathExists(At("d")));
    EXPECT_EQ(ReadFileText(outside + "/keep"), "must survive");
    EXPECT_FALSE(DeleteDirTree(Map("/missing")));
}

TEST_F(FileOperations, DeleteDirTreeNeverRemovesTheRootAndStopsAtAnOpenFile) {
    WriteFileText(At("f"), "x");
    EXPECT_FALSE(DeleteDirTree(Map("/")));
    EXPECT_FALSE(DeleteDirTree(Map("/..")));
    EXPECT_TRUE(PathExists(At("f")));

    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    WriteFileText(At("d/busy"), "x");
    TFileStream open(At("d/busy"), fmOpenRead | fmShareDenyWrite);
    EXPECT_FALSE(DeleteDirTree(Map("/d")));
    EXPECT_TRUE(PathExists(At("d/busy")));
}

TEST_F(FileOperations, DeleteDirTreeOfAnyDepthWithFewHandles) {
    // Deeper than PATH_MAX allows to name, with a file and a side folder at
    // every level, removed while the process may hold only a few handles.
    constexpr int kDepth = 3000;
    ASSERT_EQ(mkdir(At("deep").c_str(), 0755), 0);
    int dir = open(At("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < kDepth; ++level) {
        ASSERT_EQ(mkdirat(dir, "side", 0755), 0);
        close(openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
        int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        ASSERT_GE(next, 0);
        dir = next;
    }
    close(dir);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const bool removed = DeleteDirTree(Map("/deep"));
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(PathExists(At("deep")));
}

// The names in a folder, sorted ("." and ".." left out).
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A tree delete of T, whose deepest folder holds kFiles files, during which
// another program moves `moved` to `to` once the walk has deleted some of
// those files: what the moved folders held then, and what they hold once
// the delete has stopped.
struct TMoveDuringDelete {
    static constexpr int kFiles = 200;
    std::vector<std::string> AtTheMove, Left;
    bool Removed = true;
};

class TreeDelete : public FileOperations {
  protected:
    void EmptyRoot() {
        for (const auto& entry : std::filesystem::directory_iterator(root))
            std::filesystem::remove_all(entry.path());
    }

    // T/d/d/.../d, `depth` folders below T, with the files at the bottom.
    std::string LayOut(int depth) {
        std::string bottom = At("T");
        EXPECT_EQ(mkdir(bottom.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(At("keep").c_str(), 0755), 0);
        for (int level = 0; level < depth; ++level) {
            bottom += "/d";
            EXPECT_EQ(mkdir(bottom.c_str(), 0755), 0);
        }
        for (int i = 0; i < TMoveDuringDelete::kFiles; ++i)
            WriteFileText(bottom + "/f" + std::to_string(i), "x");
        return bottom;
    }

    // `moved` and `to` are relative to the root; the bottom folder of a
    // tree `depth` levels deep lies below `moved`.
    TMoveDuringDelete DeleteWhileMoving(int depth, const std::string& moved, const std::string& to,
                                        size_t deletedFirst = 20) {
        const std::string bottom = LayOut(depth);
        const std::string movedBottom = At(to) + bottom.substr(At(moved).size());
        TMoveDuringDelete result;
        bool done = false;
        result.Removed = DeleteDirTree(Map("/T"), [&] {
            if (done || NamesIn(bottom).size() > TMoveDuringDelete::kFiles - deletedFirst)
                return;
            EXPECT_EQ(rename(At(moved).c_str(), At(to).c_str()), 0);
            result.AtTheMove = NamesIn(movedBottom);
            done = true;
        });
        EXPECT_TRUE(done);
        result.Left = NamesIn(movedBottom);
        return result;
    }
};

TEST_F(TreeDelete, StopsWhereAnotherProgramMovesAFolderOfItsChain) {
    struct Case {
        const char* moved;
        const char* to;
    };
    const Case cases[] = {
        {"T/d/d/d", "keep/d"},  // the folder being emptied
        {"T/d/d", "keep/d"},    // the folder above it
        {"T/d", "keep/d"},      // the folder below the top
        {"T", "keep/T"},        // the top, out of its folder
        {"T", "T2"},            // the top, renamed in its folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moved) + " -> " + c.to);
        const TMoveDuringDelete result = DeleteWhileMoving(3, c.moved, c.to);
        EXPECT_FALSE(result.Removed);
        EXPECT_FALSE(result.AtTheMove.empty());
        // A move between two steps costs nothing.
        EXPECT_EQ(result.Left, result.AtTheMove);
        EXPECT_EQ(ReadFileText(outside + "/keep"), "must survive");
        EmptyRoot();
    }
}

TEST_F(TreeDelete, FarAboveInADeepTreeAMoveIsSeenWithinAFewSteps) {
    // 300 levels: the folder below the top lies more than 128 levels above
    // the one being emptied, which the walk looks at once in every three
    // steps. A move before any of those steps costs two entries at most.
    constexpr int kDepth = 300;
    for (size_t deletedFirst : {20, 21, 22}) {
        SCOPED_TRACE(deletedFirst);
        const TMoveDuringDelete far = DeleteWhileMoving(kDepth, "T/d", "keep/d", deletedFirst);
        EXPECT_FALSE(far.Removed);
        ASSERT_FALSE(far.AtTheMove.empty());
        EXPECT_LE(far.AtTheMove.size() - far.Left.size(), 2u);
        EXPECT_TRUE(std::includes(far.AtTheMove.begin(), far.AtTheMove.end(), far.Left.begin(),
                                  far.Left.end()));
        EmptyRoot();
    }
}

TEST_F(FileOperations, MoveFileWithDigestMovesAndKeepsTheContent) {
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    WriteFileText(At("src"), content);
    ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
    EXPECT_EQ(MoveFileWithDigest(Map("/src"), Map("/d/dst")), "");
    EXPECT_FALSE(PathExists(At("src")));
    EXPECT_EQ(ReadFileText(At("d/dst")), content);
}

TEST_F(FileOperations, MoveFileWithDigestFailuresLeaveBothFilesIntact) {
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), At("outlink").c_str()), 0);
    const std::string s = root + "/src";
    // What holds the source open during the move, if anything.
    constexpr uint16_t kFree = 0xFFFF;
    constexpr uint16_t kUpload = fmOpenWrite | fmShareExclusive;
    constexpr uint16_t kDownload = fmOpenRead | fmShareDenyWrite;
    struct Case {
        std::string to, expected;
        uint16_t holder;
        // Why the move failed, and whether that concerns the source.
        int error;
        bool atSource;
    };
    const Case cases[] = {
        {"/exists", "Impossible car il existe déjà un fichier nommé " + root + "/exists", kFree,
         EEXIST, false},
        {"/nofolder/x", "Impossible car le dossier nommé " + root + "/nofolderest introuvable",
         kFree, ENOENT, false},
        {"/dir", "Erreur lors de la copie de " + s + " vers " + root + "/dir", kFree, EISDIR,
         false},
        {"/newname/", "Erreur lors de la copie de " + s + " vers " + root + "/newname/", kFree,
         ENOTDIR, false},
        // An upload still writing the source holds it exclusively.
        {"/moved", "Erreur lors de la copie de " + s + " vers " + root + "/moved", kUpload, EBUSY,
         true},
        // A download lets the copy be made and checked, but not the source
        // be deleted: the copy goes again and the reason is told.
        {"/moved", "Copie annulée : échec lors de la tentative de suppression de " + s, kDownload,
         EBUSY, true},
    };
    for (const auto& c : cases) {
        WriteFileText(At("src"), "source");
        WriteFileText(At("exists"), "existing");
        std::unique_ptr<TFileStream> holder;
        if (c.holder != kFree)
            holder = std::make_unique<TFileStream>(At("src"), c.holder);
        TMoveFailure failure;
        EXPECT_EQ(MoveFileWithDigest(Map("/src"), Map(c.to), &failure), c.expected) << c.to;
        EXPECT_EQ(failure.Error, c.error) << c.to;
        EXPECT_EQ(failure.AtSource, c.atSource) << c.to;
        holder.reset();
        EXPECT_EQ(ReadFileText(At("src")), "source") << c.to;
        EXPECT_EQ(ReadFileText(At("exists")), "existing") << c.to;
        EXPECT_FALSE(PathExists(At("moved"))) << c.to;
        EXPECT_FALSE(PathExists(At("newname"))) << c.to;
    }
    // A missing source says so.
    TMoveFailure missing;
    MoveFileWithDigest(Map("/nothing"), Map("/moved"), &missing);
    EXPECT_EQ(missing.Error, ENOENT);
    EXPECT_TRUE(missing.AtSource);
    // Through a link out of the root lies no folder.
    ASSERT_EQ(symlink(outside.c_str(), At("outdir").c_str()), 0);
    TMoveFailure outward;
    EXPECT_EQ(MoveFileWithDigest(Map("/src"), Map("/outdir/src"), &outward),
              "Impossible car le dossier nommé " + root + "/outdirest introuvable");
    EXPECT_EQ(outward.Error, ENOENT);
    EXPECT_FALSE(outward.AtSource);
    EXPECT_FALSE(PathExists(outside + "/src"));
    // A FIFO has no content to copy, and says so.
    ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
    TMoveFailure special;
    MoveFileWithDigest(Map("/fifo"), Map("/moved"), &special);
    EXPECT_TRUE(special.SpecialFile);
    EXPECT_TRUE(special.AtSource);
    EXPECT_TRUE(PathExists(At("fifo")));
    EXPECT_FALSE(PathExists(At("moved")));
    // A link out of the root is not read through.
    EXPECT_EQ(MoveFileWithDigest(Map("/outlink"), Map("/stolen")),
              "Erreur lors de la copie de " + root + "/outlink vers " + root + "/stolen");
    EXPECT_FALSE(PathExists(At("stolen")));
    EXPECT_EQ(ReadFileText(outside + "/keep"), "must survive");
}

TEST_F(FileOperations, RenameDirSafely) {
    const std::string longName(300, 'n');
    ASSERT_EQ(symlink(outside.c_str(), At("outdir").c_str()), 0);
    ASSERT_EQ(mkdir(At("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("b").c_str(), 0755), 0);
    WriteFileText(At("a/f"), "x");
    WriteFileText(At("file"), "x");
    struct Case {
        std::string from, to, expected;
        int error;
        bool atSource;
    };
    const Case cases[] = {
        {"/missing", "/c", "Impossible car il n'existe pas de dossier nommé " + root + "/missing",
         ENOENT, true},
        {"/a", "/b", "Impossible car il existe déjà un dossier nommé " + root + "/b", EEXIST,
         false},
        {"/a", "/file",
         "Erreur inconnue lors de la tentative de renommer " + root + "/a en " + root + "/file",
         EEXIST, false},
        {"/a", "/a/inside",
         "Erreur inconnue lors de la tentative de renommer " + root + "/a en " + root + "/a/inside",
         EINVAL, true},
        // A name too long is the target's fault.
        {"/a", "/" + longName,
         "Erreur inconnue lors de la tentative de renommer " + root + "/a en " + root + "/" +
             longName,
         ENAMETOOLONG, false},
        // A folder through a link out of the root is none.
        {"/a", "/outdir/a",
         "Erreur inconnue lors de la tentative de renommer " + root + "/a en " + root + "/outdir/a",
         ENOENT, false},
    };
    for (const Case& c : cases) {
        TMoveFailure failure;
        EXPECT_EQ(RenameDirSafely(Map(c.from), Map(c.to), &failure), c.expected) << c.to;
        EXPECT_EQ(failure.Error, c.error) << c.to;
        EXPECT_EQ(failure.AtSource, c.atSource) << c.to;
    }
    EXPECT_EQ(RenameDirSafely(Map("/"), Map("/c")),
              "Erreur inconnue lors de la tentative de renommer " + root + "/ en " + root + "/c");
    EXPECT_EQ(RenameDirSafely(Map("/a"), Map("/c")), "");
    EXPECT_EQ(ReadFileText(At("c/f")), "x");
    EXPECT_EQ(ReadFileText(At("file")), "x");
    EXPECT_FALSE(PathExists(outside + "/a"));
}

}  // namespace
