#include "bridge/envelope.hpp"

#include <vector>

namespace tarrow::mcp {

namespace {

using Json = nlohmann::json;

// Writing or copying a parsed value recurses once per level: deeper text is
// not taken as JSON at all, so no line can exhaust a thread's stack.
constexpr std::size_t kMaxNesting = 512;

// Top-level members that matter, and the params members that matter.
enum class Slot { none, id, method, params, protocolVersion, meta, metaProtocolVersion };

class EnvelopeReader : public nlohmann::json_sax<Json> {
public:
    explicit EnvelopeReader(Envelope& out) : out_(out) {}

    bool null() override { return scalar([] { return Json(nullptr); }); }
    bool boolean(bool v) override { return scalar([v] { return Json(v); }); }
    bool number_integer(number_integer_t v) override { return scalar([v] { return Json(v); }); }
    bool number_unsigned(number_unsigned_t v) override { return scalar([v] { return Json(v); }); }
    bool number_float(number_float_t v, const string_t&) override { return scalar([v] { return Json(v); }); }
    bool string(string_t& v) override {
        if (pending_ == Slot::method) out_.method = v;
        if (pending_ == Slot::protocolVersion) out_.protocolVersion = v;
        return scalar([&v] { return Json(v); });
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        const std::size_t depth = kinds_.size();
        pending_ = Slot::none;
        if (capture_.empty() && depth == 1) {
            if (name == "id") {
                pending_ = Slot::id;
                out_.id.reset();
            } else if (name == "method") {
                pending_ = Slot::method;
                out_.hasMethod = true;
                out_.method.reset();
            } else if (name == "params") {
                pending_ = Slot::params;
                out_.paramsIsObject = false;
                out_.protocolVersion.reset();
                out_.metaNamesProtocolVersion = false;
            }
        } else if (depth == 2 && inParams_) {
            if (name == "protocolVersion") {
                pending_ = Slot::protocolVersion;
                out_.protocolVersion.reset();
            } else if (name == "_meta") {
                pending_ = Slot::meta;
                out_.metaNamesProtocolVersion = false;
            }
        } else if (depth == 3 && inMeta_ && name == "io.modelcontextprotocol/protocolVersion") {
            out_.metaNamesProtocolVersion = true;
        }
        if (!capture_.empty()) {
            Json& object = *capture_.back();
            captureKey_ = &object[std::move(name)];
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    // Whether the top level was an object or an array.
    bool container() const { return container_; }

private:
    // Where a value goes while the id is being built.
    Json* captureTarget() {
        if (capture_.empty()) return nullptr;
        Json& top = *capture_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return &top.back();
        }
        return captureKey_;
    }

    // Values are made only for the id: every other string stays in the parser's buffer.
    template <class Make>
    bool scalar(Make make) {
        if (Json* target = captureTarget()) {
            *target = make();
        } else if (pending_ == Slot::id) {
            out_.id = make();
        }
        pending_ = Slot::none;
        return true;
    }

    bool open(bool isObject) {
        if (kinds_.size() >= kMaxNesting) return false;
        if (kinds_.empty()) {
            container_ = true;
            out_.object = isObject;
        }
        if (Json* target = captureTarget()) {
            *target = isObject ? Json::object() : Json::array();
            capture_.push_back(target);
        } else if (pending_ == Slot::id) {
            out_.id = isObject ? Json::object() : Json::array();
            capture_.push_back(&*out_.id);
        } else if (pending_ == Slot::params && isObject) {
            out_.paramsIsObject = true;
            inParams_ = true;
        } else if (pending_ == Slot::meta && isObject) {
            inMeta_ = true;
        }
        kinds_.push_back(isObject);
        pending_ = Slot::none;
        return true;
    }

    bool close() {
        kinds_.pop_back();
        if (!capture_.empty()) {
            capture_.pop_back();
        } else if (kinds_.size() == 2) {
            inMeta_ = false;
        } else if (kinds_.size() == 1) {
            inParams_ = false;
            inMeta_ = false;
        }
        pending_ = Slot::none;
        return true;
    }

    Envelope& out_;
    std::vector<bool> kinds_;      // true: object
    std::vector<Json*> capture_;   // containers of the id being built
    Json* captureKey_ = nullptr;   // the member a key just named inside the id
    Slot pending_ = Slot::none;    // what the next value is
    bool inParams_ = false;
    bool inMeta_ = false;
    bool container_ = false;
};

}  // namespace

Envelope readEnvelope(std::string_view line) {
    Envelope out;
    EnvelopeReader reader(out);
    const bool ok = Json::sax_parse(line.begin(), line.end(), &reader);
    if (!ok || !reader.container()) return Envelope{};
    out.json = true;
    return out;
}

}  // namespace tarrow::mcp
