#pragma once
// A worker thread for file work that must keep its order (a removal that follows a write wins).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mirastel::desktop {

// Runs tasks one after the other on a thread of its own, started with the first task. The
// thread ends when the queue is empty and the owner is gone.
class SerialWorker {
public:
    ~SerialWorker() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        }
        m_changed.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
                if (m_tasks.empty()) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace mirastel::desktop
