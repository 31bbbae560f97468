#include "src/linux/pipewire_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "src/linux/errors.h"

namespace tavrel_linux {

namespace {

constexpr int kStartSeconds = 2;

// pw_init once per process; pw_deinit is never called, as the library asks of code
// that cannot know whether another part of the process still uses it.
void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::optional<std::int32_t> integer(const spa_dict* props, const char* key) {
    const char* text = props ? spa_dict_lookup(props, key) : nullptr;
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 0x7fffffff) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string text(const spa_dict* props, const char* key) {
    const char* value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? value : "";
}

}  // namespace

struct PipeWireCapture::Impl {
    struct Client {
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool has_info = false;
        bool pulse = false;                        // made by the PulseAudio protocol server on behalf of an app
        std::optional<std::int32_t> kernel_pid;    // pipewire.sec.pid
        std::optional<std::int32_t> reported_pid;  // application.process.id
        Impl* impl = nullptr;
        std::uint32_t id = 0;
    };
    struct Node {
        std::uint32_t client = 0;
        std::optional<std::int32_t> reported_pid;  // application.process.id on the node
        std::optional<bool> member;                // decided once the client is known
    };
    struct Port {
        std::uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        std::string channel;
    };
    struct Link {
        pw_proxy* proxy = nullptr;
    };

    // The real-time thread's: places each cycle on the clock and hands it to the caller.
    std::optional<CaptureTimeline> timeline;

    // Owned in this order and destroyed in reverse (see ~Impl).
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};

    // The graph's view, kept by the loop thread; the main thread reads it with the
    // loop's lock held.
    std::map<std::uint32_t, std::unique_ptr<Client>> clients;
    std::map<std::uint32_t, Node> nodes;  // playback streams only
    std::map<std::uint32_t, Port> ports;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Link> links;  // (output port, our input port)
    std::optional<Process> target;
    std::vector<std::uint32_t> captured;  // member nodes with at least one link, ascending
    std::uint64_t streams_generation = 0;
    std::uint32_t own_node = SPA_ID_INVALID;
    int sync_seq = -1;
    bool synced = false;
    bool streaming = false;
    bool stream_failed = false;

    // Written by the loop thread, read by anyone.
    std::atomic<bool> connected{true};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<std::uint32_t> channels{0};
    std::atomic<std::uint64_t> format_generation{0};
    // Written by the real-time thread, read by anyone.
    std::atomic<std::uint32_t> quantum{0};
    std::atomic<std::uint64_t> dropped{0};

    ~Impl() {
        if (loop) pw_thread_loop_stop(loop);
        // The loop thread has stopped: everything below is ours alone.
        if (stream) pw_stream_destroy(stream);
        for (auto& [id, link] : links) pw_proxy_destroy(link.proxy);
        for (auto& [id, client] : clients) pw_proxy_destroy(client->proxy);
        if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }

    // --- the real-time thread ---

    static void on_process(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (!buffer) {
            self->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const spa_buffer* spa = buffer->buffer;
        const std::uint32_t channels = self->channels.load(std::memory_order_relaxed);
        const std::uint32_t stride = channels * sizeof(float);
        if (spa->n_datas >= 1 && spa->datas[0].data && spa->datas[0].chunk && stride > 0) {
            const spa_data& data = spa->datas[0];
            const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
            const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
            const std::uint32_t frames = size / stride;
            self->quantum.store(frames, std::memory_order_relaxed);
            // The stream's copy of the graph's clock for this cycle, read without a lock
            // or a system call.
            pw_time time{};
            CycleClock clock;
            if (pw_stream_get_time_n(self->stream, &time, sizeof time) == 0 && time.rate.num > 0) {
                clock.nsec = time.now;
                clock.ticks = time.ticks;
                clock.rate = time.rate.denom / time.rate.num;
            }
            self->timeline->cycle(clock,
                                  reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) + offset),
                                  frames, channels);
        } else {
            self->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        pw_stream_queue_buffer(self->stream, buffer);
    }

    // --- the loop thread ---

    static void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_audio_info_raw info{};
        if (spa_format_audio_raw_parse(param, &info) < 0) return;
        self->rate.store(info.rate);
        self->channels.store(info.channels);
        self->format_generation.fetch_add(1);
        pw_thread_loop_signal(self->loop, false);
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self->stream_failed = true;
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            self->own_node = pw_stream_get_node_id(self->stream);
            self->reconcile();
        }
        if (state == PW_STREAM_STATE_STREAMING) self->streaming = true;
        pw_thread_loop_signal(self->loop, false);
    }

    static void on_core_done(void* data, uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == self->sync_seq) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void on_core_error(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<Impl*>(data);
        // The connection itself broke: the server has gone.
        if (id == PW_ID_CORE && res == -EPIPE) {
            self->connected.store(false);
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void on_client_info(void* data, const pw_client_info* info) {
        auto* client = static_cast<Client*>(data);
        if (!info->props || client->has_info) return;
        client->has_info = true;
        client->pulse = text(info->props, "client.api") == "pipewire-pulse" ||
                        spa_dict_lookup(info->props, "pulse.server.type") != nullptr;
        client->kernel_pid = integer(info->props, PW_KEY_SEC_PID);
        client->reported_pid = integer(info->props, PW_KEY_APP_PROCESS_ID);
        client->impl->reconcile();
    }

    static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            static const pw_client_events events = [] {
                pw_client_events e{};
                e.version = PW_VERSION_CLIENT_EVENTS;
                e.info = on_client_info;
                return e;
            }();
            auto client = std::make_unique<Client>();
            client->impl = self;
            client->id = id;
            client->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_CLIENT, 0));
            if (!client->proxy) return;
            pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener, &events,
                                   client.get());
            self->clients[id] = std::move(client);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            if (text(props, PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
            Node node;
            if (auto client = integer(props, PW_KEY_CLIENT_ID)) node.client = static_cast<std::uint32_t>(*client);
            node.reported_pid = integer(props, PW_KEY_APP_PROCESS_ID);
            self->nodes[id] = node;
            self->reconcile();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            Port port;
            const auto node = integer(props, PW_KEY_NODE_ID);
            if (!node) return;
            port.node = static_cast<std::uint32_t>(*node);
            port.output = text(props, PW_KEY_PORT_DIRECTION) == "out";
            port.monitor = text(props, PW_KEY_PORT_MONITOR) == "true";
            port.channel = text(props, PW_KEY_AUDIO_CHANNEL);
            self->ports[id] = port;
            self->reconcile();
        }
    }

    static void on_global_remove(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (auto client = self->clients.find(id); client != self->clients.end()) {
            pw_proxy_destroy(client->second->proxy);
            self->clients.erase(client);
        }
        self->nodes.erase(id);
        if (self->ports.erase(id)) {
            // The server drops the links of a port that goes; drop our proxies of them.
            for (auto link = self->links.begin(); link != self->links.end();) {
                if (link->first.first == id || link->first.second == id) {
                    pw_proxy_destroy(link->second.proxy);
                    link = self->links.erase(link);
                } else {
                    ++link;
                }
            }
        }
        self->reconcile();
    }

    // Whether a playback node is the target's. Decided once its client's properties
    // are in; reads /proc, which is why it runs here and not on the real-time thread.
    std::optional<bool> membership(Node& node) {
        if (node.member) return node.member;
        const auto client = clients.find(node.client);
        if (client == clients.end() || !client->second->has_info) return std::nullopt;
        const Client& owner = *client->second;
        std::optional<std::int32_t> pid;
        if (!owner.pulse && owner.kernel_pid) {
            // The kernel's word: a host PID, sandboxed or not.
            pid = descends_from(*owner.kernel_pid, *target) ? owner.kernel_pid : std::nullopt;
        } else {
            const auto reported = node.reported_pid ? node.reported_pid : owner.reported_pid;
            pid = reported ? host_pid(*reported, *target) : std::nullopt;
        }
        node.member = pid.has_value();
        return node.member;
    }

    // Our input port for an output port of channel `channel`: the same channel, or
    // every one of ours for a channel we do not have (mono, surround).
    std::vector<std::uint32_t> inputs_for(const std::string& channel) const {
        std::vector<std::uint32_t> same, all;
        for (const auto& [id, port] : ports) {
            if (port.node != own_node || port.output) continue;
            all.push_back(id);
            if (port.channel == channel) same.push_back(id);
        }
        return same.empty() ? all : same;
    }

    void link(std::uint32_t output_node, std::uint32_t output_port, std::uint32_t input_port) {
        const auto key = std::make_pair(output_port, input_port);
        if (links.count(key)) return;
        const std::string out_node = std::to_string(output_node), out_port = std::to_string(output_port),
                          in_node = std::to_string(own_node), in_port = std::to_string(input_port);
        spa_dict_item items[] = {
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_NODE, out_node.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_OUTPUT_PORT, out_port.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_NODE, in_node.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_LINK_INPUT_PORT, in_port.c_str()),
            SPA_DICT_ITEM_INIT(PW_KEY_OBJECT_LINGER, "false"),
        };
        const spa_dict props = SPA_DICT_INIT_ARRAY(items);
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
        if (proxy) links[key] = Link{proxy};
    }

    // Brings the links in line with the graph: every output port of every member node
    // linked into the capture stream. Runs after every change the loop thread hears of.
    void reconcile() {
        if (!target || own_node == SPA_ID_INVALID) return;
        std::vector<std::uint32_t> now;
        for (auto& [id, node] : nodes) {
            if (membership(node) != true) continue;
            bool linked = false;
            for (const auto& [port_id, port] : ports) {
                if (port.node != id || !port.output || port.monitor) continue;
                for (std::uint32_t input : inputs_for(port.channel)) link(id, port_id, input);
                linked = true;
            }
            if (linked) now.push_back(id);
        }
        if (now != captured) {
            captured = std::move(now);
            ++streams_generation;
        }
    }

    // Main thread, loop locked: waits until the server has handled every request made
    // so far, or the deadline passes.
    bool sync(int seconds) {
        synced = false;
        sync_seq = pw_core_sync(core, PW_ID_CORE, 0);
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, static_cast<std::int64_t>(seconds) * SPA_NSEC_PER_SEC);
        while (!synced && connected.load())
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) return false;
        return synced;
    }
};

namespace {

// The loop's lock, held for a scope on the main thread.
class Locked {
public:
    explicit Locked(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~Locked() { pw_thread_loop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pw_thread_loop* loop_;
};

}  // namespace

PipeWireCapture::PipeWireCapture(CaptureBlock block, void* user) : impl_(std::make_unique<Impl>()) {
    init_pipewire();
    Impl& impl = *impl_;
    impl.timeline.emplace(block, user);

    impl.loop = pw_thread_loop_new("meeting-audio.pw", nullptr);
    if (!impl.loop) fail(code::no_sound_server);
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    if (!impl.context) fail(code::no_sound_server);
    if (pw_thread_loop_start(impl.loop) != 0) fail(code::no_sound_server);

    Locked locked(impl.loop);
    impl.core = pw_context_connect(impl.context, nullptr, 0);
    if (!impl.core) fail(code::no_sound_server);

    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = Impl::on_core_done;
        e.error = Impl::on_core_error;
        return e;
    }();
    pw_core_add_listener(impl.core, &impl.core_listener, &core_events, &impl);

    static const pw_registry_events registry_events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = Impl::on_global;
        e.global_remove = Impl::on_global_remove;
        return e;
    }();
    impl.registry = pw_core_get_registry(impl.core, PW_VERSION_REGISTRY, 0);
    if (!impl.registry) fail(code::no_sound_server);
    pw_registry_add_listener(impl.registry, &impl.registry_listener, &registry_events, &impl);

    // Never linked by the session manager (no autoconnect); run even when nothing is
    // linked, so that the graph's clock drives it through the app's silences.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, "meeting-audio.capture",
        PW_KEY_APP_NAME, "meeting-audio", PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
    impl.stream = pw_stream_new(impl.core, "meeting-audio capture", props);
    if (!impl.stream) fail(code::no_sound_server);
    static const pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = Impl::on_state_changed;
        e.param_changed = Impl::on_param_changed;
        e.process = Impl::on_process;
        return e;
    }();
    pw_stream_add_listener(impl.stream, &impl.stream_listener, &stream_events, &impl);

    // Float, stereo, at whatever rate the graph runs: no rate in the format, so the
    // stream is not resampled.
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int connected = pw_stream_connect(
        impl.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (connected < 0) fail(code::no_sound_server);

    timespec deadline{};
    pw_thread_loop_get_time(impl.loop, &deadline, kStartSeconds * SPA_NSEC_PER_SEC);
    while (!(impl.streaming && impl.format_generation.load() > 0)) {
        if (impl.stream_failed || !impl.connected.load() || pw_thread_loop_timed_wait_full(impl.loop, &deadline) != 0)
            fail(code::no_sound_server);
    }
    // Every object already on the server is in the registry once this round trip ends.
    if (!impl.sync(kStartSeconds)) fail(code::no_sound_server);
}

PipeWireCapture::~PipeWireCapture() = default;

void PipeWireCapture::follow(const Process& target) {
    Locked locked(impl_->loop);
    impl_->target = target;
    for (auto& [id, node] : impl_->nodes) node.member.reset();
    impl_->reconcile();
    impl_->sync(kStartSeconds);
}

std::vector<std::uint32_t> PipeWireCapture::streams() const {
    Locked locked(impl_->loop);
    return impl_->captured;
}

std::uint64_t PipeWireCapture::streams_generation() const {
    Locked locked(impl_->loop);
    return impl_->streams_generation;
}

CaptureFormat PipeWireCapture::format() const { return {impl_->rate.load(), impl_->channels.load()}; }

std::uint64_t PipeWireCapture::format_generation() const { return impl_->format_generation.load(); }

std::uint32_t PipeWireCapture::quantum() const { return impl_->quantum.load(); }

bool PipeWireCapture::connected() const { return impl_->connected.load(); }

std::uint64_t PipeWireCapture::dropped_cycles() const { return impl_->dropped.load(); }

CaptureTimeline::Counts PipeWireCapture::timeline() const { return impl_->timeline->counts(); }

}  // namespace tavrel_linux
