// A name read from another program's file may be a pipe's or a device's: the reader must refuse
// it before opening, since opening a pipe's name already connects to whoever serves it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/file_read.h"
#include "platform/win32/windows_include.h"
#include "support/temp_dir.h"

namespace bridge::platform {
namespace {

// A pipe server that never waits: Connected() asks, at once, whether a client came ("Named Pipe
// Type, Read, and Wait Modes": in nonblocking mode ConnectNamedPipe fails with ERROR_PIPE_LISTENING
// while none has, ERROR_PIPE_CONNECTED while one is there, ERROR_NO_DATA once it has gone).
class PipeServer {
public:
    explicit PipeServer(const std::wstring& name)
        : handle_(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 4, 4096,
                                     4096, 0, nullptr)) {}
    ~PipeServer() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    bool Serving() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Connected() const {
        if (::ConnectNamedPipe(handle_, nullptr)) return true;
        const DWORD error = ::GetLastError();
        return error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
    }

private:
    HANDLE handle_;
};

TEST(FileRead, DevicePipeAndUncNamesAreRefusedBeforeTheyAreOpened) {
    const std::wstring pipe = L"bridge-test-" + std::to_wstring(::GetCurrentProcessId());
    PipeServer server(L"\\\\.\\pipe\\" + pipe);
    ASSERT_TRUE(server.Serving());
    fixtures::TempDir folder;
    const std::vector<std::wstring> refused = {
        L"\\\\.\\pipe\\" + pipe,
        L"//./pipe/" + pipe,
        L"\\\\?\\pipe\\" + pipe,
        L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + pipe,
        L"\\??\\pipe\\" + pipe,
        L"\\\\localhost\\pipe\\" + pipe,
        L"\\\\127.0.0.1\\pipe\\" + pipe,
        L"NUL",
        (folder.Path() / L"nul.json").wstring(),
        (folder.Path() / L"CON ").wstring(),
        L"CONOUT$",
        L"c:\\lpt1.txt",
        L"COM9",
        L"\\\\.\\C:\\Windows\\win.ini",
    };
    for (const std::wstring& name : refused) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        const FileContent content = ReadRegularFile(name, 1024);
        EXPECT_EQ(content.state, FileContent::State::NotRegular);
        EXPECT_FALSE(server.Connected());
    }
    // The server does see a client that opens its name.
    const HANDLE client = ::CreateFileW((L"\\\\.\\pipe\\" + pipe).c_str(), GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(server.Connected());
    ::CloseHandle(client);
    // Names that merely resemble them are files like any other.
    for (const wchar_t* name : {L"console.json", L"nul_settings.json", L"com10", L"COMA"}) {
        const auto file = folder.Path() / name;
        std::ofstream(file) << "{}";
        const FileContent content = ReadRegularFile(file, 1024);
        EXPECT_EQ(content.state, FileContent::State::Read) << file.string();
        EXPECT_EQ(content.bytes, "{}");
    }
}

}  // namespace
}  // namespace bridge::platform
