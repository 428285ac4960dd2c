#pragma once
// A stand-in for the real-time speech-recognition service: a WebSocket server on 127.0.0.1 (port
// chosen at run time) that speaks the service's task protocol (run-task, task-started, the audio as
// binary frames, finish-task, result-generated, task-finished / task-failed) and records what each
// connection sent. Point the client at it with the host map's "dashscope.ws" role = origin().
//
// A handshake without "Authorization: Bearer <key()>" is declined with HTTP 401, as the service
// declines a bad key. Faults make it fail the task or drop the connection at chosen points.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::testing {

struct AsrSentence {
    long long begin_ms = 0;
    long long end_ms = 0;
    std::string text;
    bool sentence_end = true;  // false: an interim result
    bool heartbeat = false;
};

struct AsrConnection {
    std::string authorization;          // the handshake's Authorization header
    std::string user_agent;
    nlohmann::json run_task;            // the run-task event as sent
    nlohmann::json finish_task;         // null when none came
    std::size_t audio_bytes = 0;        // binary payload received after task-started
    std::size_t audio_frames = 0;
    std::size_t audio_before_started = 0;  // binary bytes sent before task-started (a client fault)
    std::string audio;                  // the binary payload itself
};

class FakeAsrServer {
public:
    enum class Fault {
        none,
        fail_on_run_task,     // answers run-task with task-failed
        fail_after_audio,     // sends task-failed instead of the results after finish-task
        drop_after_started,   // closes the TCP connection right after task-started
    };

    FakeAsrServer();
    ~FakeAsrServer();
    FakeAsrServer(const FakeAsrServer&) = delete;
    FakeAsrServer& operator=(const FakeAsrServer&) = delete;

    std::string origin() const;  // ws://127.0.0.1:<port>
    static std::string key() { return "sk-fake-asr-key-0123456789"; }

    // Sent (as result-generated events, in this order) after finish-task.
    void set_sentences(std::vector<AsrSentence> s);
    void set_fault(Fault f, std::string code = "InternalError", std::string message = "fake recognizer failure");

    std::vector<AsrConnection> connections() const;
    // Connections whose handshake was declined.
    int declined() const { return declined_; }

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> declined_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<AsrSentence> sentences_;
    Fault fault_ = Fault::none;
    std::string fault_code_, fault_message_;
    std::vector<AsrConnection> connections_;
};

}  // namespace tarnwicket::testing
