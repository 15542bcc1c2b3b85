// The incremental diff against a sort/comm pipeline that finds the same set
// of new and changed files and compresses a new index.
//
// For each tree size it generates a listing of that many files and the
// previous index of the same tree with 1% of the files changed, 1% added and
// 1% removed, then times, whole process against whole process, in turns:
//   diff      xrb-ras --get-diff as the panel runs it: previous index read
//             from a local repository through gunzip, new index written
//             through gzip, changes and dependencies files;
//   merge     the same merge in this program over the uncompressed index,
//             plain outputs (what the diff costs without gzip);
//   pipeline  LC_ALL=C bash: comm -13 <(cut|sort index) <(cut|sort listing) | cut,
//             then gzip -1 of the new index (the merge's, written just
//             before)
// and reports the medians, the spread, their ratios and each process's peak
// memory.  Every run's list of changes is checked against the pipeline's, and
// the diff's new index, unpacked, against the merge's.
//
//   diff_bench [runs, default 5] [entries ...  default 100000 1000000]
#include "repository-transport/archive/gzip_streams.h"
#include "repository-transport/content/incremental_diff.h"
#include "repository-transport/repository/repository.h"
#include "tests/support/sandbox.h"
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace orlax;

namespace {

const char* const kBackup = "clients/c1/c1_web_1201011230_1201051230.tgz";
const char* const kPreviousIndex = "clients/c1/.discovered/c1_info_1201011230_1201031230/cid_web";
const char* const kOldIds[] = {"1201011230", "1201021230", "1201031230"};

struct Files {
    std::string repository; // local repository holding the previous index
    std::string listing;
    std::string indexText; // the previous index, uncompressed
    std::string out;       // output directory
};

Files FilesIn(const std::string& dir)
{
    return Files{dir + "/repo", dir + "/listing", dir + "/index.txt", dir + "/out"};
}

// Writes the listing and the previous index, both sorted by path.
void Generate(const Files& files, long entries)
{
    const std::string repo = files.repository;
    const std::string descriptorDir = repo + "/clients/c1";
    if (std::system(("mkdir -p '" + descriptorDir + "/.discovered/c1_info_1201011230_1201031230' '" + files.out +
                     "'")
                        .c_str()) != 0)
        std::exit(1);
    std::ofstream(descriptorDir + "/c1_info_1201011230.xml") << "<dump/>";
    std::ofstream(descriptorDir + "/c1_info_1201011230_1201031230.xml") << "<dump/>";

    std::ofstream listing(files.listing, std::ios::binary);
    std::ofstream indexText(files.indexText, std::ios::binary);
    boost::shared_ptr<GzipOutputStream> index = GzipFileStream(repo + "/" + kPreviousIndex);
    char path[128];
    char line[256];
    long listed = 0;
    for (long i = 0; listed < entries; ++i) {
        std::snprintf(path, sizeof path, "httpdocs/site%03ld/dir%03ld/file-%07ld.php", i / 10000, (i / 100) % 100, i);
        const long size = (i * 7919) % 100000;
        const long mtime = 1600000000 + (i * 104729) % 100000000;
        const int slot = static_cast<int>(i % 100);
        const bool added = slot == 10, removed = slot == 20, changed = slot == 30;
        if (!added) {
            const int n = std::snprintf(line, sizeof line, "%s\t%s\tf\t%ld\t%ld\tweb%ld\tpsacln\t0644\n",
                                        kOldIds[(i / 50000) % 3], path, size, mtime, i % 3);
            index->write(line, n);
            indexText.write(line, n);
        }
        if (!removed) {
            const int n = std::snprintf(line, sizeof line, "%s\tf\t%ld\t%ld\tweb%ld\tpsacln\t0644\n", path,
                                        changed ? size + 1 : size, mtime, i % 3);
            listing.write(line, n);
            ++listed;
        }
    }
    index->Close();
    listing.close();
    indexText.close();
    if (!listing || !indexText)
        std::exit(1);
}

// ---- the measured processes (this program run again in a mode)

std::vector<std::string> DiffCommand(const Files& files)
{
    return {XRB_BINARY,
            "--get-diff",
            "--listing-file=" + files.listing,
            "--backup-file=" + files.repository + "/" + kBackup,
            "--changes-file=" + files.out + "/diff.changes",
            "--index-file=" + files.out + "/diff.index.gz",
            "--dependencies-file=" + files.out + "/diff.dependencies"};
}

int RunMerge(const Files& files)
{
    std::ifstream listing(files.listing);
    std::ifstream lastIndex(files.indexText);
    std::ofstream newIndex(files.out + "/merge.index", std::ios::binary);
    std::ofstream changes(files.out + "/merge.changes", std::ios::binary);
    std::set<std::string> dependencies;
    IncrementalDiff::CalculateDiff("1201051230", listing, lastIndex, newIndex, changes, dependencies);
    newIndex.close();
    changes.close();
    return newIndex && changes ? 0 : 1;
}

std::string PipelineScript(const Files& files)
{
    return "set -o pipefail; export LC_ALL=C; comm -13 <(cut -f2,4-8 '" + files.indexText + "' | sort) <(cut -f1,3-7 '" +
           files.listing + "' | sort) | cut -f1 > '" + files.out + "/pipeline.changes' && gzip -1 -c '" + files.out +
           "/merge.index' > '" + files.out + "/pipeline.index.gz'";
}

// ---- measuring

struct Sample {
    double seconds;
    long peakKiB;
};

// Runs argv to its end, with every process it starts.  This process is a
// subreaper (set in main), so the pipeline's processes that outlive their
// shell are waited for here too; the peak is the largest of them all.
Sample Measure(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    bool ok = pid > 0;
    long peakKiB = 0;
    int status = 0;
    struct rusage usage;
    for (pid_t ended; (ended = wait4(-1, &status, 0, &usage)) > 0;) {
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
        if (ended == pid)
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok) {
        std::fprintf(stderr, "run failed: %s %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
        std::exit(1);
    }
    return Sample{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), peakKiB};
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series {
    std::vector<double> seconds;
    long peakKiB = 0;

    void Add(const Sample& s)
    {
        seconds.push_back(s.seconds);
        peakKiB = std::max(peakKiB, s.peakKiB);
    }
    void Print(const char* name) const
    {
        std::printf("  %-9s median %7.3f s  (min %7.3f, max %7.3f)  peak memory %7.1f MiB\n", name, Median(seconds),
                    *std::min_element(seconds.begin(), seconds.end()),
                    *std::max_element(seconds.begin(), seconds.end()), peakKiB / 1024.0);
    }
};

void PrintRatio(const char* name, const Series& ours, const Series& pipeline)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.seconds.size(); ++i)
        ratios.push_back(ours.seconds[i] / pipeline.seconds[i]);
    std::printf("  %-9s / pipeline: median ratio %.3f  (min %.3f, max %.3f, same-turn runs)\n", name, Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--merge") == 0)
        return RunMerge(FilesIn(argv[2]));
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<long> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty())
        sizes = {100000, 1000000};
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t length = readlink(self.c_str(), exe, sizeof exe - 1);
    if (length <= 0)
        return 1;
    exe[length] = 0;

    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 1;
    // The measured processes inherit the sandbox through XRB_SYSROOT.
    xrbtest::Sandbox sandbox;
    std::printf("incremental diff (xrb-ras --get-diff) vs. sort/comm pipeline + gzip -1 of the new index; %d runs per size, "
                "whole process against whole process, taken in turns\n",
                runs);
    std::vector<long> diffPeaks;
    for (long entries : sizes) {
        xrbtest::ScratchDir dir;
        const Files files = FilesIn(dir.path());
        Generate(files, entries);
        Series diff, merge, pipeline;
        for (int run = 0; run < runs; ++run) {
            diff.Add(Measure(DiffCommand(files)));
            merge.Add(Measure({exe, "--merge", dir.path()}));
            pipeline.Add(Measure({"/bin/bash", "-c", PipelineScript(files)}));
            const std::string expected = ReadAll(files.out + "/pipeline.changes");
            if (ReadAll(files.out + "/diff.changes") != expected || ReadAll(files.out + "/merge.changes") != expected) {
                std::fprintf(stderr, "the diff and the pipeline found different changes\n");
                return 1;
            }
            if (std::system(("gzip -dc '" + files.out + "/diff.index.gz' | cmp -s - '" + files.out + "/merge.index'")
                                .c_str()) != 0) {
                std::fprintf(stderr, "the diff's new index differs from the merge's\n");
                return 1;
            }
        }
        const std::string changes = ReadAll(files.out + "/pipeline.changes");
        std::printf("%ld listed files (listing %.1f MiB, index %.1f MiB, gzip index %.1f MiB), %ld new or changed\n",
                    entries, ReadAll(files.listing).size() / 1048576.0, ReadAll(files.indexText).size() / 1048576.0,
                    ReadAll(files.repository + "/" + kPreviousIndex).size() / 1048576.0,
                    static_cast<long>(std::count(changes.begin(), changes.end(), '\n')));
        diff.Print("diff");
        merge.Print("merge");
        pipeline.Print("pipeline");
        PrintRatio("diff", diff, pipeline);
        PrintRatio("merge", merge, pipeline);
        diffPeaks.push_back(diff.peakKiB);
    }
    if (diffPeaks.size() > 1)
        std::printf("diff peak memory, largest tree / smallest tree: %.3f\n",
                    static_cast<double>(diffPeaks.back()) / diffPeaks.front());
    return 0;
}
