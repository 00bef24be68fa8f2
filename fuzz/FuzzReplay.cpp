// fuzz/FuzzReplay.cpp
// The main of a fuzz target built by the normal compiler, without libFuzzer: every file named on
// the command line, or found in a folder named there, is handed to the target once, in name
// order. A fault stops the program as it would stop the fuzzer; no input at all is an error too,
// so that a corpus that went missing cannot pass.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

const char* g_current = "";  // the input being run, named when it brings the program down

void Say(const char* text)
{
    ssize_t written = write(2, text, strlen(text));  // nothing more can be done if it fails
    (void)written;
}

void NameTheInput(int)
{
    Say("\nfault on input: ");
    Say(g_current);
    Say("\n");
    signal(SIGABRT, SIG_DFL);
    abort();
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AddInputs(const std::string& path, std::vector<std::string>* files)
{
    if (!IsFolder(path)) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> inside;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') inside.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    std::sort(inside.begin(), inside.end());
    files->insert(files->end(), inside.begin(), inside.end());
}

// The whole file in a buffer of exactly its size, so that a read past the input is caught.
bool ReadInput(const std::string& path, std::vector<uint8_t>* data)
{
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = size >= 0 && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        data->assign(size_t(size), 0);
        ok = fread(data->data(), 1, data->size(), f) == data->size();
    }
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) AddInputs(argv[i], &files);
    // The sanitizers end by abort (abort_on_error=1), as do the targets' own checks.
    signal(SIGABRT, NameTheInput);
    int count = 0;
    for (const std::string& file : files) {
        g_current = file.c_str();
        std::vector<uint8_t> data;
        if (!ReadInput(file, &data)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(data.data(), data.size());
        count++;
    }
    printf("%s: %d inputs ran clean\n", argv[0], count);
    return count > 0 ? 0 : 1;
}
