// Arrow C data interface for the binding: the ABI's structs, string and binary arrays read in place, and
// record batches exported from buffers of our own.
#ifndef ZEVRIN_ROUTEOWL_ARROW_HPP
#define ZEVRIN_ROUTEOWL_ARROW_HPP

#include <cstddef>      // std::size_t, std::byte
#include <cstdint>      // std::int32_t, std::int64_t, std::uint8_t
#include <cstring>      // std::memcpy, std::memset, std::strcmp
#include <memory>       // std::shared_ptr, std::unique_ptr
#include <new>          // std::align_val_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

// The structs exactly as the C data interface and C stream interface define them; another header that
// defines them first wins, as the interface asks.
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema **children;
    struct ArrowSchema *dictionary;
    void (*release)(struct ArrowSchema *);
    void *private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    struct ArrowArray **children;
    struct ArrowArray *dictionary;
    void (*release)(struct ArrowArray *);
    void *private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *out);
    int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *out);
    const char *(*get_last_error)(struct ArrowArrayStream *);
    void (*release)(struct ArrowArrayStream *);
    void *private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace arrow {

/// One of the interface's structs, owned: moved out of its producer's hands, released when dropped.
template <class T>
class owned {
public:
    owned() { std::memset(&value_, 0, sizeof value_); }
    /// Takes over from: copies the struct and marks the source released, as the interface moves structs.
    explicit owned(T *from) {
        std::memcpy(&value_, from, sizeof value_);
        from->release = nullptr;
    }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { reset(); }

    T *get() noexcept { return &value_; }
    /// Hands the struct over to an empty one, as the interface moves structs.
    void move_to(T *to) noexcept {
        std::memcpy(to, &value_, sizeof value_);
        value_.release = nullptr;
    }
    const T *operator->() const noexcept { return &value_; }
    bool released() const noexcept { return value_.release == nullptr; }
    void reset() noexcept {
        if (value_.release != nullptr) value_.release(&value_);
    }

private:
    T value_;
};

/// How a string or binary array keeps its values: 32-bit or 64-bit offsets, or 16-byte views; or an
/// array of the null type, which has none.
enum class string_layout { none, offsets32, offsets64, views, nulls };

/// The layout of a format string: the four string and binary types, their view forms and the null type.
inline string_layout string_layout_of(const char *format) noexcept {
    if (format == nullptr) return string_layout::none;
    const std::string_view f(format);
    if (f == "u" || f == "z") return string_layout::offsets32;
    if (f == "U" || f == "Z") return string_layout::offsets64;
    if (f == "vu" || f == "vz") return string_layout::views;
    if (f == "n") return string_layout::nulls;
    return string_layout::none;
}

/// A person's name for a format string, for error messages.
inline std::string format_name(const char *format) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"n", "null"},       {"b", "bool"},         {"c", "int8"},          {"C", "uint8"},
        {"s", "int16"},      {"S", "uint16"},       {"i", "int32"},         {"I", "uint32"},
        {"l", "int64"},      {"L", "uint64"},       {"e", "float16"},       {"f", "float32"},
        {"g", "float64"},    {"+s", "struct"},      {"+l", "list"},         {"+L", "large_list"},
        {"+vl", "list_view"}, {"+m", "map"},        {"tdD", "date32"},      {"tdm", "date64"},
        {"u", "string"},     {"U", "large_string"}, {"vu", "string_view"},  {"z", "binary"},
        {"Z", "large_binary"}, {"vz", "binary_view"},
    };
    const std::string_view f(format == nullptr ? "" : format);
    for (const auto &[code, name] : names) {
        if (f == code) return std::string(name);
    }
    return "format '" + std::string(f) + "'";
}

/// A string or binary array of the C data interface, read in place: its offset applied, nulls by its bitmap.
class string_array {
public:
    /// False for a struct that does not hold the buffers of its layout.
    static bool well_formed(const ArrowArray &a, string_layout layout) noexcept {
        if (a.length < 0 || a.offset < 0 || a.n_children != 0) return false;
        if (layout == string_layout::nulls) return true;
        if (layout == string_layout::views) return a.n_buffers >= 3 && (a.length == 0 || a.buffers[1] != nullptr);
        return a.n_buffers == 3 && (a.length == 0 || (a.buffers[1] != nullptr));
    }

    string_array(const ArrowArray &a, string_layout layout) noexcept
        : a_(a), layout_(layout), validity_(nullptr) {
        if (a.null_count != 0 && layout != string_layout::nulls) {
            validity_ = static_cast<const std::uint8_t *>(a.buffers[0]);
        }
    }

    std::int64_t size() const noexcept { return a_.length; }
    bool is_null(std::int64_t i) const noexcept {
        if (layout_ == string_layout::nulls) return true;
        if (validity_ == nullptr) return false;
        const std::int64_t at = i + a_.offset;
        return ((validity_[at >> 3] >> (at & 7)) & 1) == 0;
    }
    std::string_view operator[](std::int64_t i) const noexcept {
        const std::int64_t at = i + a_.offset;
        const auto *data = static_cast<const char *>(a_.buffers[2]);
        switch (layout_) {
        case string_layout::offsets32:
            return text<std::int32_t>(data, at);
        case string_layout::offsets64:
            return text<std::int64_t>(data, at);
        case string_layout::views:
            break;
        case string_layout::none:
        case string_layout::nulls:
            return {};
        }
        // A view: its length, then up to 12 bytes in place, or a prefix, a buffer index and an offset.
        const auto *view = static_cast<const char *>(a_.buffers[1]) + 16 * at;
        std::int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length <= 12) return {view + 4, static_cast<std::size_t>(length)};
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        return {static_cast<const char *>(a_.buffers[2 + buffer]) + offset, static_cast<std::size_t>(length)};
    }

private:
    // The text between two offsets. The interface only recommends aligned buffers, and one that travelled
    // through a pickle (Dask sends partitions so) may start anywhere, so the offsets are read unaligned.
    template <class Offset>
    std::string_view text(const char *data, std::int64_t at) const noexcept {
        Offset bounds[2];
        std::memcpy(bounds, static_cast<const char *>(a_.buffers[1]) + at * sizeof(Offset), sizeof bounds);
        return {data + bounds[0], static_cast<std::size_t>(bounds[1] - bounds[0])};
    }

    const ArrowArray &a_;
    string_layout layout_;
    const std::uint8_t *validity_;
};

/// A buffer of an exported array: 64-byte aligned, as the interface recommends; zero-filled.
class buffer {
public:
    buffer() = default;
    explicit buffer(std::size_t size) : size_(size) {
        data_.reset(static_cast<std::byte *>(::operator new(size == 0 ? 64 : size, std::align_val_t{64})));
        std::memset(data_.get(), 0, size == 0 ? 64 : size);
    }
    template <class T>
    T *as() noexcept {
        return reinterpret_cast<T *>(data_.get());
    }
    const void *data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    struct aligned_delete {
        void operator()(std::byte *p) const noexcept { ::operator delete(p, std::align_val_t{64}); }
    };
    std::unique_ptr<std::byte, aligned_delete> data_;
    std::size_t size_ = 0;
};

/// A validity bitmap with every bit clear: set() marks a value present.
class bitmap {
public:
    explicit bitmap(std::int64_t length) : bits_(static_cast<std::size_t>((length + 7) / 8)) {}
    void set(std::int64_t i) noexcept { bits_.as<std::uint8_t>()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7)); }
    buffer release() noexcept { return std::move(bits_); }

private:
    buffer bits_;
};

/// Binary or string values appended one by one, as the offsets and data buffers of one array.
class string_builder {
public:
    explicit string_builder(bool large) : large_(large) {}
    void append(std::string_view value) {
        data_.append(value);
        offsets_.push_back(static_cast<std::int64_t>(data_.size()));
    }
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(offsets_.size()) - 1; }
    std::string_view operator[](std::int64_t i) const noexcept {
        const auto at = static_cast<std::size_t>(i);
        return std::string_view(data_).substr(static_cast<std::size_t>(offsets_[at]),
                                              static_cast<std::size_t>(offsets_[at + 1] - offsets_[at]));
    }
    bool large() const noexcept { return large_; }
    // The offsets and the data: false when 32-bit offsets cannot hold the data.
    bool finish(buffer &offsets, buffer &data) const {
        if (!large_ && data_.size() > 0x7fffffff) return false;
        const std::size_t width = large_ ? 8 : 4;
        offsets = buffer(offsets_.size() * width);
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            if (large_) {
                offsets.as<std::int64_t>()[i] = offsets_[i];
            } else {
                offsets.as<std::int32_t>()[i] = static_cast<std::int32_t>(offsets_[i]);
            }
        }
        data = buffer(data_.size());
        if (!data_.empty()) std::memcpy(data.as<char>(), data_.data(), data_.size());
        return true;
    }

private:
    bool large_;
    std::string data_;
    std::vector<std::int64_t> offsets_{0};
};

/// One column of a record batch to export: its type, its buffers as the interface orders them, and for a
/// dictionary-encoded column the dictionary's values.
struct column {
    std::string name;
    std::string format;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    std::vector<buffer> buffers;  // an empty buffer exports as a null pointer (a validity bitmap with no nulls)
    std::shared_ptr<column> dictionary;
};

namespace detail {

// What one exported struct owns; every struct of a batch shares the columns.
struct schema_holder {
    std::string format, name;
    std::vector<ArrowSchema *> children;
    ArrowSchema *dictionary = nullptr;
};

struct array_holder {
    std::shared_ptr<const std::vector<column>> keep;
    std::vector<const void *> buffers;
    std::vector<ArrowArray *> children;
    ArrowArray *dictionary = nullptr;
};

// Releases what a parent still holds: a child that its consumer moved out is marked released already.
template <class Holder, class T>
void release_struct(T *s) noexcept {
    auto *holder = static_cast<Holder *>(s->private_data);
    for (T *child : holder->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    if (holder->dictionary != nullptr) {
        if (holder->dictionary->release != nullptr) holder->dictionary->release(holder->dictionary);
        delete holder->dictionary;
    }
    delete holder;
    s->release = nullptr;
}

inline void release_schema(ArrowSchema *s) noexcept { release_struct<schema_holder>(s); }
inline void release_array(ArrowArray *a) noexcept { release_struct<array_holder>(a); }

inline void fill_schema(ArrowSchema *out, std::string format, std::string name, std::int64_t flags) {
    auto holder = std::make_unique<schema_holder>();
    holder->format = std::move(format);
    holder->name = std::move(name);
    *out = ArrowSchema{holder->format.c_str(), holder->name.c_str(), nullptr, flags, 0, nullptr, nullptr,
                       release_schema, holder.get()};
    holder.release();
}

inline void export_column_schema(const column &c, ArrowSchema *out) {
    if (!c.dictionary) {
        fill_schema(out, c.format, c.name, ARROW_FLAG_NULLABLE);
        return;
    }
    fill_schema(out, c.format, c.name, ARROW_FLAG_NULLABLE);
    auto *holder = static_cast<schema_holder *>(out->private_data);
    auto dictionary = std::make_unique<ArrowSchema>();
    fill_schema(dictionary.get(), c.dictionary->format, "", ARROW_FLAG_NULLABLE);
    holder->dictionary = dictionary.release();
    out->dictionary = holder->dictionary;
}

inline void fill_array(ArrowArray *out, const column &c, const std::shared_ptr<const std::vector<column>> &keep) {
    auto holder = std::make_unique<array_holder>();
    holder->keep = keep;
    for (const buffer &b : c.buffers) holder->buffers.push_back(b ? b.data() : nullptr);
    *out = ArrowArray{c.length, c.null_count, 0, static_cast<std::int64_t>(holder->buffers.size()), 0,
                      holder->buffers.data(), nullptr, nullptr, release_array, holder.get()};
    if (c.dictionary) {
        auto dictionary = std::make_unique<ArrowArray>();
        fill_array(dictionary.get(), *c.dictionary, keep);
        holder->dictionary = dictionary.release();
        out->dictionary = holder->dictionary;
    }
    holder.release();
}

}  // namespace detail

namespace detail {

// Gives a parent one child per column, each filled by fill(column, child). A child is the parent's, and
// released with it, from the moment it is made.
template <class Holder, class T, class Fill>
void add_children(owned<T> &parent, const std::vector<column> &columns, Fill fill) {
    auto *holder = static_cast<Holder *>(parent.get()->private_data);
    holder->children.reserve(columns.size());
    for (const column &c : columns) {
        holder->children.push_back(new T{});  // cannot throw after the reserve; a new struct is released
        fill(c, holder->children.back());
    }
    parent.get()->n_children = static_cast<std::int64_t>(holder->children.size());
    parent.get()->children = holder->children.data();
}

}  // namespace detail

/// Exports columns of equal length as one record batch (a struct array without nulls) into two empty structs.
inline void export_batch(std::vector<column> columns, std::int64_t length, ArrowSchema *schema, ArrowArray *array) {
    auto keep = std::make_shared<const std::vector<column>>(std::move(columns));

    ArrowSchema top_schema;
    detail::fill_schema(&top_schema, "+s", "", 0);
    owned<ArrowSchema> schema_guard(&top_schema);
    detail::add_children<detail::schema_holder>(schema_guard, *keep, detail::export_column_schema);

    column top{"", "+s", length, 0, {}, nullptr};
    top.buffers.emplace_back();  // no validity bitmap: no row of a batch is null
    ArrowArray top_array;
    detail::fill_array(&top_array, top, keep);
    owned<ArrowArray> array_guard(&top_array);
    detail::add_children<detail::array_holder>(
        array_guard, *keep, [&](const column &c, ArrowArray *child) { detail::fill_array(child, c, keep); });

    schema_guard.move_to(schema);
    array_guard.move_to(array);
}

}  // namespace arrow

#endif  // ZEVRIN_ROUTEOWL_ARROW_HPP
