// CPython binding of the rangedex engine: the routeowl module, its RouteOwl class and RouteOwl.lookup.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>  // PyFrame_New, for the traceback entries of our callables

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <langinfo.h>
#include <locale.h>
#endif

#include "rangedex/rangedex.hpp"
#include "zevrin_routeowl/arrow.hpp"

namespace {

// A Ref owns exactly one strong reference, or none. Ref::steal takes over a reference that the caller
// already owns (the new reference an API call returned). The destructor releases it; release() hands it
// to the caller and leaves the Ref empty. There is no implicit conversion to PyObject*: get() lends the
// pointer, release() gives it away.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *p) { return Ref(p); }
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) : p_(p) {}
    PyObject *p_ = nullptr;
};

// The binding's exact texts; the engine's are rangedex::text.
namespace text {
constexpr const char module_name[] = "routeowl";
constexpr const char qualified_module_name[] = "zevrin_routeowl.routeowl";
constexpr const char type_name[] = "zevrin_routeowl.routeowl.RouteOwl";
constexpr const char source_file[] = "zevrin_routeowl/routeowl.cpp";
constexpr const char lookup_traceback_name[] = "zevrin_routeowl.routeowl.RouteOwl.lookup";

constexpr const char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
constexpr const char reinitialisation[] =
    "Module 'routeowl' has already been imported. Re-initialisation is not supported.";
constexpr const char version_mismatch[] = "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
constexpr const char does_not_match[] = "does not match";
constexpr const char name_not_defined[] = "name '%U' is not defined";
constexpr const char pickling_init[] = "Unable to initialize pickling for %.200s";
constexpr const char no_reduce[] = "no default __reduce__ due to non-trivial __cinit__";

constexpr const char arg_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
constexpr const char multiple_values[] = "%s() got multiple values for keyword argument '%U'";
constexpr const char unexpected_keyword[] = "%s() got an unexpected keyword argument '%U'";
constexpr const char keywords_strings[] = "%.200s() keywords must be strings";
constexpr const char incorrect_type[] = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
constexpr const char none_attribute[] = "'NoneType' object has no attribute '%.30s'";
constexpr const char expected_result[] = "Expected %s, got %.200s";
constexpr const char unknown_exception[] = "Unknown exception";

constexpr const char file_is_empty[] = "%U: the file is empty";
constexpr const char load_in_load[] =
    "cannot load while this thread is loading: a signal handler that interrupted a load cannot load itself";
constexpr const char path_type[] = "%.200s() argument '%.200s' must be str or bytes, not %.200s";
constexpr const char names_type[] = "%.200s() argument 'names' must be a tuple of two str or None, not %.200s";
constexpr const char bad_report_fd[] = "%.200s() argument 'report_fd' must be a file descriptor or -1, not %d";

constexpr const char load_doc[] =
    "_load($cls, /, ipv4file, ipv6file, report_fd=-1, *, require=False, names=None)\n--\n\n"
    "Load both dataset files (str or bytes paths) into fresh tables, install them and return a new instance.\n\n"
    "The load report goes to file descriptor report_fd (-1: nowhere), never through the native output stream.\n"
    "With require, a family left without ranges fails the load (OSError for a file that cannot be opened,\n"
    "ValueError for an empty one) and the tables stay as they were. names gives the names that messages and\n"
    "loaded() use for the two files (default: the paths).";
constexpr const char loaded_doc[] =
    "loaded($cls, /)\n--\n\n"
    "What the process-wide tables hold: per family ('ipv4', 'ipv6') a dict of 'ranges', 'first' and 'last'\n"
    "(address texts, None when empty), 'path' and 'size' (None before any load), and the load's 'loaded_at'\n"
    "(seconds since the epoch) and 'load_seconds' (None before any load).";

constexpr const char reserved[] = "保留地址";
constexpr const char error_prefix[] = "错误: ";

constexpr const char cinit[] = "__cinit__";
constexpr const char lookup[] = "lookup";
constexpr const char reduce[] = "__reduce__";
constexpr const char setstate[] = "__setstate__";
constexpr const char lookup_many[] = "lookup_many";

constexpr const char item_type[] = "%s() item %zd has incorrect type (expected bytes, bytearray or str, got %.200s)";
constexpr const char single_address[] = "%s() takes an iterable of addresses, not a single %.200s";
constexpr const char not_iterable[] = "%s() takes an iterable of addresses, not %.200s";

constexpr const char tsv_lines[] = "_tsv() takes a list of bytes, not %.200s";

constexpr const char lookup_arrow[] = "lookup_arrow";
constexpr const char ranges[] = "ranges";
constexpr const char arrow_batch_type_name[] = "zevrin_routeowl.routeowl._ArrowBatch";
constexpr const char needs_pyarrow[] = "%s() needs pyarrow: install the extra, pip install 'zevrin-routeowl[arrow]'";
constexpr const char not_arrow[] =
    "%s() takes an Arrow array or chunked array of strings or binary (an object with __arrow_c_array__ or "
    "__arrow_c_stream__), not %.200s";
constexpr const char not_strings[] =
    "%s() takes Arrow strings or binary (string, large_string, string_view, binary, large_binary or "
    "binary_view), not %s";
constexpr const char bad_capsule[] = "%s(): the Arrow export gave no '%s' capsule";
constexpr const char released_capsule[] = "%s(): the '%s' capsule was already used";
constexpr const char malformed_array[] = "%s(): the Arrow array does not have the buffers of its type";
constexpr const char stream_failed[] = "%s(): reading the Arrow stream failed: %s";
constexpr const char dictionary_too_large[] = "dictionary values past 2 GiB";

constexpr const char load[] = "_load";
constexpr const char loaded[] = "loaded";
}  // namespace text

struct RouteOwlObject;

// The class's native method table: the one native entry of lookup. Its byte string is a view whose
// data is followed by a NUL byte, as the buffer of every bytes and bytearray object is.
struct RouteOwlVTable {
    PyObject *(*lookup)(RouteOwlObject *self, std::string_view ip, bool skip_dispatch) noexcept;
};

struct RouteOwlObject {
    PyObject_HEAD
    RouteOwlVTable *vtab;
};

RouteOwlVTable routeowl_vtable;

// All of it lives until the process ends; only a failed execute step clears the module object.
int64_t main_interpreter_id = -1;
PyObject *module_object = nullptr;
PyObject *builtin_IndexError = nullptr;
PyObject *builtin_RuntimeError = nullptr;
PyObject *builtin_TypeError = nullptr;

PyObject *str_IndexError = nullptr;
PyObject *str_RuntimeError = nullptr;
PyObject *str_TypeError = nullptr;
PyObject *str_lookup = nullptr;
PyObject *str_error_prefix = nullptr;
PyObject *str_ip_not_found = nullptr;
PyObject *str_invalid_subscript = nullptr;
PyObject *str_ip_not_found_form = nullptr;       // "错误: " + text::ip_not_found
PyObject *str_invalid_subscript_form = nullptr;  // "错误: " + text::invalid_subscript
PyObject *str_no_reduce = nullptr;
PyObject *reserved_tuple = nullptr;
PyObject *no_reduce_args = nullptr;

// Error helpers: each sets the exception and returns -1, the error value of its callers, so that each error
// is one line. Functions that return an object return PyErr_Format's nullptr instead.
int fail(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    return -1;
}

// type(format % ...), formatted as PyErr_Format does.
int fail_format(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    return -1;
}

int arg_count_error(const char *func, Py_ssize_t expected, Py_ssize_t given) {
    return fail_format(PyExc_TypeError, text::arg_count, func, "exactly", expected, expected == 1 ? "" : "s", given);
}

// Turns the native exception being handled into a pending Python exception. A Python exception
// that is already pending wins and the native one is dropped.
void translate_native_failure() {
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure &e) {
        PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, text::unknown_exception);
    }
}

// Adds a traceback entry naming funcname to the pending exception.
void add_traceback(const char *funcname) {
    // Made once per name: the code object is the costly part of the entry.
    static PyCodeObject *code = nullptr;
    static const char *code_name = nullptr;
    PyObject *exc = PyErr_GetRaisedException();
    if (code == nullptr || code_name != funcname) {
        PyCodeObject *made = PyCode_NewEmpty(text::source_file, funcname, 0);
        if (made != nullptr) {
            Py_XSETREF(code, made);
            code_name = funcname;
        }
    }
    PyObject *globals = module_object != nullptr ? PyModule_GetDict(module_object) : nullptr;
    PyFrameObject *frame = nullptr;
    if (code != nullptr && code_name == funcname && globals != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();  // a failure to build the entry must not replace the real exception
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// The keywords of one call, for the argument binding of every callable of the module. They arrive either
// as a dict (tp_new) or as a tuple of names with their values behind the positionals (vectorcall).
class KeywordArgs {
public:
    static KeywordArgs from_dict(PyObject *dict) { return KeywordArgs(dict, nullptr, nullptr); }
    static KeywordArgs from_names(PyObject *names, PyObject *const *values) {
        return KeywordArgs(nullptr, names, values);
    }

    // True when the call passed a keyword mapping at all (an empty dict counts).
    bool present() const { return dict_ != nullptr || (names_ != nullptr && PyTuple_GET_SIZE(names_) > 0); }
    Py_ssize_t size() const {
        if (dict_ != nullptr) return PyDict_GET_SIZE(dict_);
        return names_ != nullptr ? PyTuple_GET_SIZE(names_) : 0;
    }

    // The value of the keyword called name (borrowed), or nullptr; -1 with an exception on failure.
    int find(const char *name, PyObject **value) const {
        *value = nullptr;
        if (dict_ != nullptr) {
            Ref key = Ref::steal(PyUnicode_FromString(name));
            if (!key) return -1;
            *value = PyDict_GetItemWithError(dict_, key.get());
            return (*value == nullptr && PyErr_Occurred()) ? -1 : 0;
        }
        for (Py_ssize_t i = 0; i < size(); ++i) {
            PyObject *key = PyTuple_GET_ITEM(names_, i);
            if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, name)) {
                *value = values_[i];
                return 0;
            }
        }
        return 0;
    }

    // The keyword names in the order of the call.
    bool next(Py_ssize_t *pos, PyObject **key) const {
        if (dict_ != nullptr) {
            PyObject *unused;
            return PyDict_Next(dict_, pos, key, &unused) != 0;
        }
        if (*pos >= size()) return false;
        *key = PyTuple_GET_ITEM(names_, *pos);
        ++*pos;
        return true;
    }

private:
    KeywordArgs(PyObject *dict, PyObject *names, PyObject *const *values)
        : dict_(dict), names_(names), values_(values) {}
    PyObject *dict_;
    PyObject *names_;
    PyObject *const *values_;
};

// Binds exactly n required arguments, by position or by keyword, into out (borrowed). The tests run
// in this order: the positional count; each argument not given by position must come as a keyword,
// else the count error names how many were bound; then the first keyword that was not taken decides.
int bind_arguments(const char *func, const char *const *names, Py_ssize_t n, PyObject *const *args,
                   Py_ssize_t nargs, const KeywordArgs &kw, PyObject **out) {
    if (!kw.present()) {
        if (nargs != n) return arg_count_error(func, n, nargs);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
        return 0;
    }
    if (nargs > n) return arg_count_error(func, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t remaining = kw.size();
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (kw.find(names[i], &out[i]) < 0) return -1;
        if (out[i] == nullptr) return arg_count_error(func, n, i);
        --remaining;
    }
    if (remaining <= 0) return 0;

    Py_ssize_t pos = 0;
    PyObject *key;
    while (kw.next(&pos, &key)) {
        if (!PyUnicode_Check(key)) return fail_format(PyExc_TypeError, text::keywords_strings, func);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyUnicode_EqualToUTF8(key, names[i])) {
                index = i;
                break;
            }
        }
        if (index >= nargs) continue;  // taken as a keyword
        return fail_format(PyExc_TypeError, index >= 0 ? text::multiple_values : text::unexpected_keyword, func, key);
    }
    return 0;
}

// A bytearray gives its contents; anything else goes to the bytes accessor, which keeps NUL bytes
// (it is given a length) and refuses every other type with its own TypeError. The view is of the
// object's own buffer, which is NUL-terminated.
int byte_view(PyObject *obj, std::string_view &out) {
    char *data;
    Py_ssize_t size;
    if (PyBytes_CheckExact(obj)) {  // what the accessor does for it, without the call
        data = PyBytes_AS_STRING(obj);
        size = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
        data = PyByteArray_AS_STRING(obj);
        size = PyByteArray_GET_SIZE(obj);
    } else if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
        return -1;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return 0;
}

// The same bytes, copied into a native byte string.
int to_byte_string(PyObject *obj, std::string &out) {
    std::string_view view;
    if (byte_view(obj, view) < 0) return -1;
    try {
        out.assign(view);
    } catch (...) {
        translate_native_failure();
        return -1;
    }
    return 0;
}

// A constructor path must be exactly a str (or None, which fails when it is encoded).
int check_path_type(PyObject *value, const char *name) {
    if (value == Py_None || PyUnicode_CheckExact(value)) return 0;
    return fail_format(PyExc_TypeError, text::incorrect_type, name, "str", Py_TYPE(value)->tp_name);
}

int encode_path(PyObject *value, std::string &out) {
    if (value == Py_None) return fail_format(PyExc_AttributeError, text::none_attribute, "encode");
    Ref encoded = Ref::steal(PyUnicode_AsUTF8String(value));
    if (!encoded) return -1;
    return to_byte_string(encoded.get(), out);
}

// Where the report of a load goes: through the native output stream to fd 1 (as the constructor writes it), to a
// file descriptor, or nowhere.
struct report_target {
    enum { native_stdout, descriptor, none } kind;
    int fd;
};

// One load the binding asks of the engine. The names are borrowed: the Python objects that name the two files
// in the exceptions the load raises.
struct load_request {
    rangedex::dataset_file ipv4, ipv6;
    PyObject *ipv4_name, *ipv6_name;
    report_target report;
    bool require;
};

// OSError(error, strerror(error), filename): the class of the error's errno, as Python's own calls raise it.
int raise_os_error(int error, PyObject *filename) {
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "isO", error, std::strerror(error), filename));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return -1;
}

// The failure of a load as a Python exception: OSError with its errno and file for a file that cannot be read
// now, else the native exception's own translation.
int raise_load_failure(const std::exception_ptr &failure, const load_request &request) {
    try {
        std::rethrow_exception(failure);
    } catch (const rangedex::file_error &e) {
        return raise_os_error(e.error(), e.name() == request.ipv4.name ? request.ipv4_name : request.ipv6_name);
    } catch (...) {
        translate_native_failure();
    }
    return -1;
}

// With require, a family without ranges fails the load before it is installed.
int check_required(const rangedex::table_set &fresh, const load_request &request) {
    const struct {
        const std::vector<rangedex::AsnInfo> &info;
        const rangedex::file_record &file;
        PyObject *name;
    } families[] = {{fresh.ipv4_info, fresh.record.ipv4, request.ipv4_name},
                    {fresh.ipv6_info, fresh.record.ipv6, request.ipv6_name}};
    for (const auto &family : families) {
        if (!family.info.empty()) continue;
        if (family.file.error != 0) return raise_os_error(family.file.error, family.name);
        return fail_format(PyExc_ValueError, text::file_is_empty, family.name);
    }
    return 0;
}

void clear_answer_bytes() noexcept;

// Loads both files without the interpreter lock, into tables that nobody else sees, then installs them with it.
// Constructions take the engine's load lock in turn, before the interpreter lock; installing takes the tables lock
// too, never waiting for it with the interpreter lock held. Signal handlers run once the files are loaded, with
// only the load lock held: one that raised (Ctrl-C, an alarm) fails the load and the tables stay exactly as they
// were; one that looks up answers from the tables of before. Tables that are dropped go without the interpreter
// lock.
int load_tables(const load_request &request) noexcept {
    if (rangedex::load_lock.held_here()) return fail(PyExc_RuntimeError, text::load_in_load);
    std::unique_ptr<rangedex::table_set> fresh;
    std::array<std::string, 3> report;
    std::exception_ptr failure;
    std::unique_lock<rangedex::detail::ticket_lock> loading(rangedex::load_lock, std::defer_lock);
    std::unique_lock<std::shared_mutex> installing(rangedex::tables_lock, std::defer_lock);

    PyThreadState *thread = PyEval_SaveThread();
    try {
        rangedex::detail::prepare_thread();
        loading.lock();
        fresh = std::make_unique<rangedex::table_set>(rangedex::build_tables(request.ipv4, request.ipv6));
        report = rangedex::report_lines(*fresh);
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);

    int status = PyErr_CheckSignals();
    if (status == 0 && failure) status = raise_load_failure(failure, request);
    if (status == 0 && request.require) status = check_required(*fresh, request);
    if (status == 0) {
        if (!installing.try_lock()) {  // a batch reads the tables: wait for it without the interpreter lock
            Py_BEGIN_ALLOW_THREADS
            installing.lock();
            Py_END_ALLOW_THREADS
        }
        rangedex::install(*fresh);  // fresh now holds the tables that were installed
        installing.unlock();
        clear_answer_bytes();
    }

    thread = PyEval_SaveThread();
    if (status == 0) {
        try {
            if (request.report.kind == report_target::native_stdout) {
                rangedex::write_report(std::cout, report);
            } else if (request.report.kind == report_target::descriptor) {
                rangedex::write_report(request.report.fd, report);
            }
        } catch (...) {
            // a report that cannot be written is not reported, as for a failed write
        }
    }
    if (loading.owns_lock()) loading.unlock();
    fresh.reset();
    PyEval_RestoreThread(thread);
    return status;
}

const char *const cinit_names[] = {"ipv4file", "ipv6file"};
const char *const lookup_names[] = {"ip"};
const char *const setstate_names[] = {"state"};
const char *const lookup_many_names[] = {"addresses"};

// The allocator is the constructor: every construction, of a subclass too, loads both files.
PyObject *RouteOwl_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    reinterpret_cast<RouteOwlObject *>(self.get())->vtab = &routeowl_vtable;

    PyObject *values[2];
    const KeywordArgs kw = KeywordArgs::from_dict(kwds);
    if (bind_arguments(text::cinit, cinit_names, 2, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kw,
                       values) < 0) {
        return nullptr;
    }
    if (check_path_type(values[0], cinit_names[0]) < 0 || check_path_type(values[1], cinit_names[1]) < 0) {
        return nullptr;
    }
    std::string ipv4file, ipv6file;
    if (encode_path(values[0], ipv4file) < 0 || encode_path(values[1], ipv6file) < 0) return nullptr;
    std::unique_ptr<load_request> request;
    try {
        request.reset(new load_request{{ipv4file, ipv4file}, {ipv6file, ipv6file}, values[0], values[1],
                                       {report_target::native_stdout, 1}, false});
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
    if (load_tables(*request) < 0) return nullptr;
    return self.release();
}

// A path of _load: a str is encoded to UTF-8 as the constructor encodes it, bytes are taken as they are. Its name
// is the str itself, or the bytes decoded as the file system decodes them.
int load_path(PyObject *value, const char *argument, std::string &path, Ref &name) {
    if (PyBytes_Check(value)) {
        name = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
        if (!name) return -1;
        return to_byte_string(value, path);
    }
    if (!PyUnicode_Check(value)) {
        return fail_format(PyExc_TypeError, text::path_type, text::load, argument, Py_TYPE(value)->tp_name);
    }
    name = Ref::steal(Py_NewRef(value));
    return encode_path(value, path);
}

// The bytes of a name in the engine's messages: valid UTF-8 whatever the name holds.
int name_bytes(PyObject *name, std::string &out) {
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    if (!encoded) return -1;
    return to_byte_string(encoded.get(), out);
}

// RouteOwl._load(ipv4file, ipv6file, report_fd=-1, *, require=False, names=None): a construction whose report
// goes to a file descriptor of the caller's choice, or nowhere, and never touches fd 1 otherwise.
PyObject *RouteOwl_load(PyObject *cls, PyObject *args, PyObject *kwds) noexcept {
    static const char *keywords[] = {"ipv4file", "ipv6file", "report_fd", "require", "names", nullptr};
    PyObject *v4, *v6, *names = Py_None;
    int report_fd = -1, require = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|i$pO:_load", const_cast<char **>(keywords), &v4, &v6,
                                     &report_fd, &require, &names)) {
        return nullptr;
    }
    if (report_fd < -1) return PyErr_Format(PyExc_ValueError, text::bad_report_fd, text::load, report_fd);
    const bool two_names = PyTuple_Check(names) && PyTuple_GET_SIZE(names) == 2 &&
                           PyUnicode_Check(PyTuple_GET_ITEM(names, 0)) && PyUnicode_Check(PyTuple_GET_ITEM(names, 1));
    if (names != Py_None && !two_names) {
        return PyErr_Format(PyExc_TypeError, text::names_type, text::load, Py_TYPE(names)->tp_name);
    }
    std::string ipv4file, ipv6file, ipv4name, ipv6name;
    Ref v4_name, v6_name;
    if (load_path(v4, "ipv4file", ipv4file, v4_name) < 0 || load_path(v6, "ipv6file", ipv6file, v6_name) < 0) {
        return nullptr;
    }
    if (names != Py_None) {
        v4_name = Ref::steal(Py_NewRef(PyTuple_GET_ITEM(names, 0)));
        v6_name = Ref::steal(Py_NewRef(PyTuple_GET_ITEM(names, 1)));
    }
    if (name_bytes(v4_name.get(), ipv4name) < 0 || name_bytes(v6_name.get(), ipv6name) < 0) return nullptr;

    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    reinterpret_cast<RouteOwlObject *>(self.get())->vtab = &routeowl_vtable;
    std::unique_ptr<load_request> request;
    try {
        const report_target report = report_fd < 0 ? report_target{report_target::none, -1}
                                                   : report_target{report_target::descriptor, report_fd};
        request.reset(new load_request{{ipv4file, ipv4name}, {ipv6file, ipv6name}, v4_name.get(), v6_name.get(),
                                       report, require != 0});
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
    if (load_tables(*request) < 0) return nullptr;
    return self.release();
}

// An address text of the tables, or None for a table without entries.
PyObject *address_text(const std::vector<rangedex::Address> &starts, bool last) {
    if (starts.empty()) Py_RETURN_NONE;
    const std::string text = (last ? starts.back() : starts.front()).to_string();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject *optional(bool present, PyObject *value) {
    if (present) return value;
    Py_XDECREF(value);
    Py_RETURN_NONE;
}

PyObject *family_loaded(const std::vector<rangedex::AsnInfo> &info, const std::vector<rangedex::Address> &starts,
                        const rangedex::file_record &file, bool recorded) {
    Ref first = Ref::steal(address_text(starts, false));
    Ref last = Ref::steal(address_text(starts, true));
    if (!first || !last) return nullptr;
    const auto name_size = static_cast<Py_ssize_t>(file.name.size());
    Ref path = Ref::steal(optional(recorded, PyUnicode_DecodeUTF8(file.name.data(), name_size, "replace")));
    Ref size = Ref::steal(optional(recorded, PyLong_FromUnsignedLongLong(file.size)));
    if (!path || !size) return nullptr;
    return Py_BuildValue("{s:n,s:O,s:O,s:O,s:O}", "ranges", static_cast<Py_ssize_t>(info.size()), "first",
                         first.get(), "last", last.get(), "path", path.get(), "size", size.get());
}

// RouteOwl.loaded(): what the process-wide tables hold, and the load that filled them.
PyObject *RouteOwl_loaded(PyObject *, PyObject *) noexcept {
    try {
        const rangedex::load_record &record = rangedex::last_load;
        Ref v4 = Ref::steal(family_loaded(rangedex::ipv4_info, rangedex::ipv4_starts, record.ipv4, record.done));
        Ref v6 = Ref::steal(family_loaded(rangedex::ipv6_info, rangedex::ipv6_starts, record.ipv6, record.done));
        if (!v4 || !v6) return nullptr;
        const double finished = std::chrono::duration<double>(record.finished.time_since_epoch()).count();
        const double took = std::chrono::duration<double>(record.took).count();
        Ref at = Ref::steal(optional(record.done, PyFloat_FromDouble(finished)));
        Ref seconds = Ref::steal(optional(record.done, PyFloat_FromDouble(took)));
        if (!at || !seconds) return nullptr;
        return Py_BuildValue("{s:O,s:O,s:O,s:O}", "ipv4", v4.get(), "ipv6", v6.get(), "loaded_at", at.get(),
                             "load_seconds", seconds.get());
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
}

void RouteOwl_dealloc(PyObject *self) noexcept { Py_TYPE(self)->tp_free(self); }

// The native entry of lookup. With skip_dispatch off, an override found by attribute look-up on a
// subclass instance is called instead; the Python method always passes it on.
PyObject *RouteOwl_lookup_native(RouteOwlObject *self, std::string_view ip, bool skip_dispatch) noexcept;

// lookup's argument binding and conversion, then the native entry.
PyObject *RouteOwl_lookup_impl(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *ip;
    if (kwnames == nullptr && nargs == 1) {
        ip = args[0];
    } else if (bind_arguments(text::lookup, lookup_names, 1, args, nargs, KeywordArgs::from_names(kwnames, args + nargs),
                              &ip) < 0) {
        return nullptr;
    }
    std::string_view bytes;
    if (byte_view(ip, bytes) < 0) return nullptr;
    auto *owl = reinterpret_cast<RouteOwlObject *>(self);
    return owl->vtab->lookup(owl, bytes, true);
}

// Every exception that leaves lookup carries a traceback entry in its name.
PyObject *RouteOwl_lookup(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *result = RouteOwl_lookup_impl(self, args, nargs, kwnames);
    if (result == nullptr) add_traceback(text::lookup_traceback_name);
    return result;
}

// lookup's result tuples. A tuple that only this holds any more is handed out again with the next result's items,
// as CPython's zip and enumerate hand out their result tuple again: a caller cannot tell it from a new tuple,
// since nothing else refers to it, and no tuple that a caller still holds is ever changed. So two results alive at
// once are two objects, as new tuples are. Used only with the interpreter lock held; where the build has none,
// every result is a new tuple.
class ResultTuple {
public:
    // A tuple of first and second, which it takes new references to.
    PyObject *make(PyObject *first, PyObject *second) {
        if (PyObject *kept = unshared(); kept != nullptr) {
            PyObject *old_first = PyTuple_GET_ITEM(kept, 0), *old_second = PyTuple_GET_ITEM(kept, 1);
            PyTuple_SET_ITEM(kept, 0, Py_NewRef(first));
            PyTuple_SET_ITEM(kept, 1, Py_NewRef(second));
            Py_DECREF(old_first);  // bytes, str or None: releasing them runs no Python code
            Py_DECREF(old_second);
            return Py_NewRef(kept);
        }
        PyObject *result = PyTuple_New(2);
        if (result == nullptr) return nullptr;
        PyTuple_SET_ITEM(result, 0, Py_NewRef(first));
        PyTuple_SET_ITEM(result, 1, Py_NewRef(second));
#if !defined(Py_GIL_DISABLED)
        Py_XSETREF(kept_, Py_NewRef(result));
#endif
        return result;
    }

    // The tuple that only this holds, if there is one: its items can then be had again as they are.
    PyObject *unshared() const noexcept {
#if !defined(Py_GIL_DISABLED)
        if (kept_ != nullptr && Py_REFCNT(kept_) == 1) return kept_;
#endif
        return nullptr;
    }

private:
    PyObject *kept_ = nullptr;
};

ResultTuple found_tuples;  // of the found answers
ResultTuple error_tuples;  // of the error forms

PyObject *make_found(const rangedex::info_view &info) {
    Ref asn = Ref::steal(PyBytes_FromStringAndSize(info.asn.data(), static_cast<Py_ssize_t>(info.asn.size())));
    if (!asn) return nullptr;
    Ref description = Ref::steal(
        PyBytes_FromStringAndSize(info.description.data(), static_cast<Py_ssize_t>(info.description.size())));
    if (!description) return nullptr;
    PyObject *result = PyTuple_New(2);
    if (result == nullptr) return nullptr;
    PyTuple_SET_ITEM(result, 0, asn.release());
    PyTuple_SET_ITEM(result, 1, description.release());
    return result;
}

// The bytes of lookup's found answers, made the first time a pair of texts of the installed info pool is found
// and then shared by every answer with that pair, as CPython shares its one-byte bytes objects: a found lookup
// makes only its new tuple. Set aside whenever tables are installed; used only with the interpreter lock held.
class AnswerBytes {
public:
    struct Pair {
        PyObject *asn;
        PyObject *description;
    };

    // The bytes of the pair numbered id of pool, the pool in use, into pair: made the first time and held until the
    // next clear(). Returns -1 with an exception set when they cannot be made, 0 with pair null when there is no
    // room to hold them.
    int held(const rangedex::info_pool &pool, std::uint32_t id, const Pair *&pair) {
        pair = nullptr;
        release_retired();
        if (table_ == nullptr && pool.size() > 0) table_ = make_table(pool.size());
        if (table_ == nullptr || id >= table_->size) return 0;
        Pair &entry = table_->pairs()[id];
        if (entry.asn == nullptr) {
            const rangedex::info_view texts = pool.record(id);
            Ref asn = bytes_of(texts.asn);
            if (!asn) return -1;
            Ref description = bytes_of(texts.description);
            if (!description) return -1;
            entry = {asn.release(), description.release()};
        }
        pair = &entry;
        return 0;
    }

    // Goes on releasing the pairs of tables set aside; every found answer calls it, or held() does.
    void release_retired() noexcept {
        if (retired_ != nullptr) release_some(2);
    }

    // Sets every pair's bytes aside, for tables that are no longer installed. They are released a few at a time
    // by the found answers that follow, each releasing two pairs or passing 128 empty places: releasing tens of
    // thousands here at once would keep the interpreter lock from every other thread for milliseconds.
    void clear() noexcept {
        if (table_ == nullptr) return;
        table_->next = retired_;
        retired_ = std::exchange(table_, nullptr);
    }

private:
    struct Table {
        Table *next;
        std::size_t size;
        std::size_t released;  // the pairs before it are released

        Pair *pairs() noexcept { return reinterpret_cast<Pair *>(this + 1); }  // behind it, in the same block
    };

    static Table *make_table(std::size_t size) noexcept {
        if (size > (std::numeric_limits<std::size_t>::max() - sizeof(Table)) / sizeof(Pair)) return nullptr;
        void *block = std::calloc(1, sizeof(Table) + size * sizeof(Pair));
        if (block == nullptr) return nullptr;
        auto *t = static_cast<Table *>(block);
        t->size = size;
        return t;
    }

    // Releases up to `pairs` pairs set aside, looking at no more than 64 places for each.
    void release_some(std::size_t pairs) noexcept {
        std::size_t looks = 64 * pairs;
        while (retired_ != nullptr && pairs > 0 && looks > 0) {
            Table *t = retired_;
            for (; t->released < t->size && pairs > 0 && looks > 0; --looks) {
                Pair &pair = t->pairs()[t->released++];
                if (pair.asn == nullptr) continue;
                Py_DECREF(pair.asn);
                Py_DECREF(pair.description);
                --pairs;
            }
            if (t->released < t->size) return;
            retired_ = t->next;
            std::free(t);
        }
    }

    static Ref bytes_of(std::string_view s) {
        return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }

    Table *table_ = nullptr;
    Table *retired_ = nullptr;  // tables set aside, the latest first
};

AnswerBytes answer_bytes;

// For each range of the installed tables, the bytes of its answer once it has been found, as answer_bytes holds them.
// A found lookup of a range met before reads its entry, which find asks for while it reads the keys, instead of the
// range's pair number and then that pair's entry in answer_bytes: a cache miss that waited on another, in tables far
// larger than the caches. An entry is 8 bytes, the two objects' distances from a base in 16-byte steps, each a signed
// 32-bit number; an object beyond that reach (32 GiB either way) or off a 16-byte boundary leaves its range's entry
// empty, and the range is answered through its pair every time. The storage is mapped at the first found answer:
// only the pages of entries that were written take memory (calloc would clear them all, out of a heap whose mapping
// threshold the load's large blocks have raised). Cleared with answer_bytes, which holds the references, whenever
// tables are installed; used only with the interpreter lock held.
class RangeAnswers {
public:
    RangeAnswers() = default;
    RangeAnswers(const RangeAnswers &) = delete;
    RangeAnswers &operator=(const RangeAnswers &) = delete;
    ~RangeAnswers() { clear(); }

    // The entries, for find to ask ahead in; an empty view until there is storage.
    const rangedex::range_entries &view() const noexcept { return view_; }

    // The bytes of range's answer, when its entry holds them.
    bool known(const rangedex::range_ref &range, PyObject *&asn, PyObject *&description) const noexcept {
        const std::size_t i = slot(range);
        if (i >= size_) return false;  // also while there is no storage
        const std::uint64_t entry = entries_[i];
        if (entry == 0) return false;
        asn = at(static_cast<std::uint32_t>(entry));
        description = at(static_cast<std::uint32_t>(entry >> 32));
        return true;
    }

    // Takes asn and description, held elsewhere until the next clear(), as range's answer where they can be kept.
    void keep(const rangedex::range_ref &range, PyObject *asn, PyObject *description) noexcept {
        if (entries_ == nullptr && (refused_ || !make(reinterpret_cast<std::uintptr_t>(asn)))) return;
        const std::size_t i = slot(range);
        std::uint32_t a, d;
        if (i >= size_ || !distance(asn, a) || !distance(description, d)) return;
        entries_[i] = a | std::uint64_t{d} << 32;
    }

    void clear() noexcept {
        if (entries_ != nullptr) munmap(std::exchange(entries_, nullptr), size_ * sizeof(std::uint64_t));
        size_ = 0;
        view_ = {};
        refused_ = false;
    }

private:
    std::size_t slot(const rangedex::range_ref &range) const noexcept {
        return range.v6 ? ipv4_size_ + range.index : range.index;
    }

    // Storage for the installed tables, with its base 16 bytes below near, an object's address. Refused once, it
    // is not asked for again until the next clear(): the answers go through their pairs as before.
    bool make(std::uintptr_t near) noexcept {
        const std::size_t v4 = rangedex::ipv4_info.size(), size = v4 + rangedex::ipv6_info.size();
        void *mapped = size == 0 ? MAP_FAILED
                                 : mmap(nullptr, size * sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            refused_ = true;
            return false;
        }
        auto *entries = static_cast<std::uint64_t *>(mapped);
        entries_ = entries;
        size_ = size;
        ipv4_size_ = v4;
        base_ = (near & ~std::uintptr_t{15}) - 16;
        const auto *bytes = reinterpret_cast<const unsigned char *>(entries);
        view_ = {bytes, bytes + v4 * sizeof(std::uint64_t), sizeof(std::uint64_t)};
        return true;
    }

    // The distance of object from the base, in 16-byte steps, when an entry can hold it; never 0, an empty entry.
    bool distance(PyObject *object, std::uint32_t &out) const noexcept {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(object);
        if (address % 16 != 0) return false;
        const auto steps = static_cast<std::intptr_t>(address - base_) / 16;  // the difference, modulo 2^64, signed
        if (steps == 0 || steps < std::numeric_limits<std::int32_t>::min() ||
            steps > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        out = static_cast<std::uint32_t>(static_cast<std::int32_t>(steps));
        return true;
    }
    PyObject *at(std::uint32_t distance) const noexcept {
        const auto steps = static_cast<std::intptr_t>(static_cast<std::int32_t>(distance));
        return reinterpret_cast<PyObject *>(base_ + static_cast<std::uintptr_t>(steps * 16));
    }

    std::uint64_t *entries_ = nullptr;
    std::size_t size_ = 0, ipv4_size_ = 0;
    std::uintptr_t base_ = 0;
    rangedex::range_entries view_;
    bool refused_ = false;
};

RangeAnswers range_answers;

// The texts of the command line's found rows, "\t<AS number>\t<description>" for each pair of the installed info
// pool, made the first time the pair is met and kept one after the other: the rows that follow copy them from a
// few MB that stay cached, where the pool's own texts lie in the tables' strings all over the heap. Only a process
// that writes such rows holds them. Cleared whenever tables are installed; used only with the interpreter lock held.
class RowTexts {
public:
    // The text of the pair numbered id of pool, the pool in use; a view that the next call may move.
    std::string_view of(const rangedex::info_pool &pool, std::uint32_t id) {
        if (places_.size() != pool.size()) {
            clear();
            places_.resize(pool.size());
        }
        Place &place = places_[id];
        if (place.size == 0) {  // none is empty: each holds two TABs
            const rangedex::info_view texts = pool.record(id);
            const std::size_t size = 2 + texts.asn.size() + texts.description.size();
            if (bytes_.size() + size > std::numeric_limits<std::uint32_t>::max()) {
                scratch_.assign("\t").append(texts.asn).append("\t").append(texts.description);
                return scratch_;  // beyond what the places can hold: made afresh each time
            }
            place.begin = static_cast<std::uint32_t>(bytes_.size());
            bytes_.append("\t").append(texts.asn).append("\t").append(texts.description);
            place.size = static_cast<std::uint32_t>(size);
        }
        return {bytes_.data() + place.begin, place.size};
    }
    // Asks for where the text of pair id lies, then, once that is in, for the text.
    void prefetch(std::uint32_t id) const noexcept {
        if (id < places_.size()) rangedex::detail::prefetch(&places_[id]);
    }
    void prefetch_text(std::uint32_t id) const noexcept {
        if (id < places_.size() && places_[id].size != 0) rangedex::detail::prefetch(bytes_.data() + places_[id].begin);
    }
    void clear() noexcept {
        std::vector<Place>().swap(places_);
        std::string().swap(bytes_);
    }

private:
    struct Place {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
    };
    std::vector<Place> places_;
    std::string bytes_, scratch_;
};

RowTexts row_texts;

// For the tables of a load that were just installed.
void clear_answer_bytes() noexcept {
    range_answers.clear();
    answer_bytes.clear();
    row_texts.clear();
}

// lookup's result for a found range whose answer range_answers does not hold yet.
[[gnu::noinline]] PyObject *first_found_answer(const rangedex::range_ref &range) {
    const rangedex::info_pool &pool = rangedex::installed_pool();
    if (pool.serves(rangedex::ipv4_info, rangedex::ipv6_info)) {
        const std::uint32_t id = pool.id_of(range.v6, range.index);
        const AnswerBytes::Pair *pair;
        if (answer_bytes.held(pool, id, pair) < 0) return nullptr;
        if (pair == nullptr) return make_found(pool.record(id));  // no room to hold them: made afresh
        range_answers.keep(range, pair->asn, pair->description);
        return found_tuples.make(pair->asn, pair->description);
    }
    const rangedex::AsnInfo &entry = (range.v6 ? rangedex::ipv6_info : rangedex::ipv4_info)[range.index];
    return make_found({entry.first, entry.second});
}

// lookup's result for a found range.
PyObject *found_answer(const rangedex::range_ref &range) {
    PyObject *asn, *description;
    if (!range_answers.known(range, asn, description)) return first_found_answer(range);
    answer_bytes.release_retired();
    return found_tuples.make(asn, description);
}

// (None, a new str equal to form): the error form, from its prepared text. When nothing but error_tuples holds its
// kept tuple, nor anything but that tuple the tuple's str, and the str was made from this form, the tuple is
// handed out again as it is.
PyObject *make_error_form(PyObject *form) {
    static PyObject *kept_form = nullptr;  // the form the kept tuple's str was made from
    if (PyObject *kept = error_tuples.unshared(); kept != nullptr && kept_form == form) {
        PyObject *text = PyTuple_GET_ITEM(kept, 1);
        if (Py_REFCNT(text) == 1) return Py_NewRef(kept);
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(form);
    Ref copy = Ref::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(form)));
    if (!copy) return nullptr;
    std::memcpy(PyUnicode_DATA(copy.get()), PyUnicode_DATA(form),
                static_cast<std::size_t>(length) * PyUnicode_KIND(form));
    PyObject *result = error_tuples.make(Py_None, copy.get());
    if (result != nullptr) Py_XSETREF(kept_form, Py_NewRef(form));
    return result;
}

// Which of lookup's handler clauses takes the exception that translate_native_failure leaves for a miss.
enum class Clause { none, reserved, error_form };

// Set with the builtins: an exception class's bases never change, so neither does the clause of its instances.
Clause index_error_clause = Clause::none;    // for std::out_of_range, an IndexError
Clause runtime_error_clause = Clause::none;  // for std::runtime_error and boost::system::system_error

Clause clause_of(PyObject *type) {
    if (PyErr_GivenExceptionMatches(type, builtin_IndexError)) return Clause::reserved;
    if (PyErr_GivenExceptionMatches(type, builtin_RuntimeError)) return Clause::error_form;
    return Clause::none;
}

// What lookup makes of an engine failure that translate_native_failure turns into type(message): the
// reserved tuple, the error form with the text form ("错误: " + message), or the raised exception, which is
// only built when it leaves the method.
PyObject *engine_miss(Clause clause, PyObject *type, PyObject *message, PyObject *form) {
    switch (clause) {
    case Clause::reserved:
        return Py_NewRef(reserved_tuple);
    case Clause::error_form:
        return make_error_form(form);
    case Clause::none:
        break;
    }
    PyErr_SetObject(type, message);
    return nullptr;
}

// True while the C library's messages are its own untranslated texts whatever else is set: the calling thread's
// message locale is "C", where gettext ignores LANGUAGE too. A system error code's text then never changes.
bool untranslated_messages() noexcept {
#if defined(__GLIBC__)
    const char *name = nl_langinfo(_NL_LOCALE_NAME(LC_MESSAGES));
    return name != nullptr && std::strcmp(name, "C") == 0;
#else
    return false;
#endif
}

// The message of a parse failure, the text of boost::system::system_error(ec).what(), and the error form's text
// with it, into message and form. Making them costs more than the lookup, so the last pair is kept with the
// message text of the code it was made from. Unless that text was made from the untranslated messages and they
// still are in use, the text is asked of the category again (without allocating, but through gettext), so a
// change of message locale is still seen. Returns -1 with an exception set on failure.
int parse_failure_texts(const boost::system::error_code &ec, Ref &message, Ref &form) {
    static int cached_value = 0;
    static const boost::system::error_category *cached_category = nullptr;
    static std::string cached_text;
    static bool cached_untranslated = false;  // made from the C library's own texts
    static PyObject *cached_message = nullptr;
    static PyObject *cached_form = nullptr;

    const auto reuse = [&] {
        message = Ref::steal(Py_NewRef(cached_message));
        form = Ref::steal(Py_NewRef(cached_form));
        return 0;
    };
    const bool same_code = cached_form != nullptr && !ec.has_location() && ec.value() == cached_value &&
                           &ec.category() == cached_category;
    const bool untranslated = (&ec.category() == &boost::system::system_category() ||
                               &ec.category() == &boost::system::generic_category()) &&
                              untranslated_messages();
    if (same_code && untranslated && cached_untranslated) return reuse();
    char buffer[128];  // the size that error_code::message() itself uses
    const char *text = ec.message(buffer, sizeof buffer);
    if (same_code && cached_text == text) return reuse();
    std::string what;
    try {
        what = boost::system::system_error(ec).what();
    } catch (...) {
        translate_native_failure();
        return -1;
    }
    message = Ref::steal(PyUnicode_FromString(what.c_str()));
    if (!message) return -1;
    form = Ref::steal(PyUnicode_Concat(str_error_prefix, message.get()));
    if (!form) return -1;
    if (ec.has_location()) return 0;
    try {
        cached_text = text;
    } catch (...) {
        return 0;  // no room to remember it: answered all the same
    }
    cached_value = ec.value();
    cached_category = &ec.category();
    cached_untranslated = untranslated;
    Py_XSETREF(cached_message, Py_NewRef(message.get()));
    Py_XSETREF(cached_form, Py_NewRef(form.get()));
    return 0;
}

// Python's calls come through RouteOwl_lookup with skip_dispatch on, since attribute look-up has already
// chosen the method; the override branch serves native callers of the method table, so that they too reach
// a lookup that a Python subclass defines.
PyObject *RouteOwl_lookup_native(RouteOwlObject *self, std::string_view ip, bool skip_dispatch) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (!skip_dispatch && (type->tp_dictoffset != 0 ||
                           PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE))) {
        Ref method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), str_lookup));
        if (!method) return nullptr;
        const bool own = PyCFunction_Check(method.get()) &&
                         PyCFunction_GET_FUNCTION(method.get()) == reinterpret_cast<PyCFunction>(
                                                                       reinterpret_cast<void (*)(void)>(RouteOwl_lookup));
        if (!own) {
            Ref arg = Ref::steal(PyBytes_FromStringAndSize(ip.data(), static_cast<Py_ssize_t>(ip.size())));
            if (!arg) return nullptr;
            Ref result = Ref::steal(PyObject_CallOneArg(method.get(), arg.get()));
            if (!result) return nullptr;
            if (result.get() != Py_None && !PyTuple_CheckExact(result.get())) {
                return PyErr_Format(PyExc_TypeError, text::expected_result, "tuple", Py_TYPE(result.get())->tp_name);
            }
            return result.release();
        }
    }

    // The engine answers the expected misses without throwing, with the failure lookup_ip would throw.
    rangedex::range_ref range;
    boost::system::error_code error;
    switch (rangedex::find(ip.data(), ip.size(), range, error, range_answers.view())) {
    case rangedex::lookup_status::found:
        return found_answer(range);
    case rangedex::lookup_status::not_found:
        return engine_miss(runtime_error_clause, PyExc_RuntimeError, str_ip_not_found, str_ip_not_found_form);
    case rangedex::lookup_status::out_of_range:
        return engine_miss(index_error_clause, PyExc_IndexError, str_invalid_subscript, str_invalid_subscript_form);
    case rangedex::lookup_status::bad_address:
        break;
    }
    Ref message, form;
    if (parse_failure_texts(error, message, form) < 0) return nullptr;
    return engine_miss(runtime_error_clause, PyExc_RuntimeError, message.get(), form.get());
}

// lookup_many: the texts of every item first (a TypeError names the first item of another type), then the
// engine's search of the whole batch, then the results in order.

// A new tuple of two objects that hold no references (bytes, str, None): it can be in no cycle, so the
// collector need not track it, and a list of millions of them costs it nothing.
PyObject *untracked_pair(PyObject *first, PyObject *second) {
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(first));
    PyTuple_SET_ITEM(pair, 1, Py_NewRef(second));
    PyObject_GC_UnTrack(pair);
    return pair;
}

// The (AS number, description) pairs of found answers, numbered, for the per-call tables of the bulk calls:
// one number per range of the tables in use, the IPv4 ranges first.
class PairNumbers {
public:
    PairNumbers()
        : pool_(rangedex::installed_pool()), pooled_(pool_.serves(rangedex::ipv4_info, rangedex::ipv6_info)),
          v4_(rangedex::ipv4_info.size()), count_(pooled_ ? pool_.size() : v4_ + rangedex::ipv6_info.size()) {}
    std::size_t count() const noexcept { return count_; }
    // True while the info pool serves the tables: of() then gives its numbers.
    bool pooled() const noexcept { return pooled_; }
    const rangedex::info_pool &pool() const noexcept { return pool_; }
    // The info pool's number of the pair while the pool serves the tables, else one number per range.
    std::size_t of(const rangedex::batch_answer &a) const noexcept {
        if (pooled_) return (a.v6 ? pool_.ipv6_ids() : pool_.ipv4_ids())[a.range];
        return a.v6 ? v4_ + a.range : a.range;
    }
    rangedex::info_view texts(const rangedex::batch_answer &a) const noexcept {
        if (pooled_) return pool_.record(static_cast<std::uint32_t>(of(a)));
        return {a.info->first, a.info->second};
    }
    // Asks for what of() reads, and later, once that is in, for the pair's texts.
    void prefetch(const rangedex::batch_answer &a) const noexcept {
        if (pooled_) {
            rangedex::detail::prefetch((a.v6 ? pool_.ipv6_ids() : pool_.ipv4_ids()).at(a.range));
        } else {
            rangedex::detail::prefetch(a.info);
        }
    }
    // The middle step for a pooled pair: where its texts lie in the pool.
    void prefetch_place(const rangedex::batch_answer &a) const noexcept {
        if (pooled_) pool_.prefetch(static_cast<std::uint32_t>(of(a)));
    }
    // For a pooled pair, the table entry that holds its texts; else the description.
    void prefetch_texts(const rangedex::batch_answer &a) const noexcept {
        if (pooled_) {
            pool_.prefetch_entry(static_cast<std::uint32_t>(of(a)));
        } else {
            rangedex::detail::prefetch(a.info->second.data());
        }
    }


private:
    const rangedex::info_pool &pool_;
    bool pooled_;
    std::size_t v4_, count_;
};

// A value per pair number, zero until written. For a call of many items, a table of every number from
// calloc, whose pages cost nothing until they are touched; for a call of few, a small hash table of the
// numbers met, which costs no mapping of memory.
template <class T>
class PairTable {
public:
    PairTable(std::size_t numbers, std::size_t items) {
        if (items >= numbers / 16) {
            direct_.reset(static_cast<T *>(std::calloc(numbers == 0 ? 1 : numbers, sizeof(T))));
            if (!direct_) throw std::bad_alloc();
        } else {
            std::size_t size = 16;
            while (size < 2 * items) size *= 2;
            slots_.resize(size);
        }
    }
    T &operator[](std::size_t number) {
        if (direct_) return direct_.get()[number];
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = (number * 0x9e3779b97f4a7c15ULL) >> 20 & mask;; at = (at + 1) & mask) {
            Slot &slot = slots_[at];
            if (slot.key == number + 1) return slot.value;
            if (slot.key == 0) {
                slot.key = number + 1;
                return slot.value;
            }
        }
    }
    // Asks for a number's value, for a read a few rows on; the small table stays in cache anyway.
    void prefetch(std::size_t number) const noexcept {
        if (direct_) rangedex::detail::prefetch(direct_.get() + number);
    }

private:
    struct free_delete {
        void operator()(T *p) const noexcept { std::free(p); }
    };
    struct Slot {
        std::size_t key = 0;  // number + 1; 0 while free
        T value{};
    };
    std::unique_ptr<T, free_delete> direct_;
    std::vector<Slot> slots_;  // at most half full: at most `items` numbers are met
};

// The found results of one call, by pair: equal answers share one tuple, made when the pair is first met.
// The table lends its tuples: the call's result list owns them, and nothing drops those during the call.
// The rows ask ahead, in three steps, for what tuple() reads: the pair's number, then its slot, then what the
// slot leads to (the tuple, whose count is raised, or for a new pair its texts).
class FoundCache {
public:
    explicit FoundCache(std::size_t items) : tuples_(numbers_.count(), items) {}

    // The (AS number, description) tuple of a found answer, or nullptr with an exception set.
    PyObject *tuple(const rangedex::batch_answer &a) {
        PyObject *&slot = tuples_[numbers_.of(a)];
        if (slot != nullptr) return Py_NewRef(slot);
        const rangedex::info_view texts = numbers_.texts(a);
        Ref asn = bytes_of(texts.asn);
        if (!asn) return nullptr;
        Ref description = bytes_of(texts.description);
        if (!description) return nullptr;
        slot = untracked_pair(asn.get(), description.get());
        return slot;
    }
    void ask_number(const rangedex::batch_answer &a) const noexcept {
        if (a.status == rangedex::lookup_status::found) numbers_.prefetch(a);
    }
    void ask_slot(const rangedex::batch_answer &a) const noexcept {
        if (a.status != rangedex::lookup_status::found) return;
        tuples_.prefetch(numbers_.of(a));
        numbers_.prefetch_place(a);
    }
    void ask_texts(const rangedex::batch_answer &a) noexcept {
        if (a.status != rangedex::lookup_status::found) return;
        if (PyObject *tuple = tuples_[numbers_.of(a)]) {
            rangedex::detail::prefetch(tuple);
        } else {
            numbers_.prefetch_texts(a);
        }
    }

private:
    static Ref bytes_of(std::string_view s) {
        return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    PairNumbers numbers_;
    PairTable<PyObject *> tuples_;
};

// The error forms of one call: lookup's texts, each made once and shared by the call's tuples.
class MissForms {
public:
    PyObject *not_found() {
        return miss(runtime_error_clause, PyExc_RuntimeError, str_ip_not_found, str_ip_not_found_form);
    }
    PyObject *reserved() {
        return miss(index_error_clause, PyExc_IndexError, str_invalid_subscript, str_invalid_subscript_form);
    }
    PyObject *bad_address(const boost::system::error_code &error) {
        Ref message, form;
        if (parse_failure_texts(error, message, form) < 0) return nullptr;
        return miss(runtime_error_clause, PyExc_RuntimeError, message.get(), form.get());
    }

private:
    // lookup's answer for the miss, with the error form's text shared.
    static PyObject *miss(Clause clause, PyObject *type, PyObject *message, PyObject *form) {
        if (clause == Clause::error_form) return untracked_pair(Py_None, form);
        return engine_miss(clause, type, message, form);
    }
};

// The address texts of a slice of a batch's items. bytes and ASCII str are read in place; bytearray is
// copied, since code that runs while the slice is searched may resize it; other text is no address.
class SliceTexts {
public:
    // Whether the item is of a type that has an address text.
    static bool takes(PyObject *item) {
        return PyBytes_Check(item) || PyUnicode_Check(item) || PyByteArray_Check(item);
    }

    const std::vector<std::string_view> &of(PyObject *const *items, std::size_t n) {
        views_.clear();
        copies_.clear();
        copied_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject *item = items[i];
            if (PyBytes_Check(item)) {
                views_.emplace_back(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
            } else if (PyUnicode_Check(item) && PyUnicode_IS_ASCII(item)) {
                views_.emplace_back(static_cast<const char *>(PyUnicode_DATA(item)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
            } else if (PyByteArray_Check(item)) {
                copies_.emplace_back(PyByteArray_AS_STRING(item), static_cast<std::size_t>(PyByteArray_GET_SIZE(item)));
                copied_.push_back(views_.size());
                views_.emplace_back();
            } else {
                views_.emplace_back();  // non-ASCII text: no address, as an empty text is none
            }
        }
        auto copy = copies_.begin();
        for (const std::size_t at : copied_) views_[at] = *copy++;
        return views_;
    }

private:
    std::vector<std::string_view> views_;
    std::deque<std::string> copies_;
    std::vector<std::size_t> copied_;
};

// lookup's result for one answer of the engine.
PyObject *batch_result(const rangedex::batch_answer &answer, const std::vector<boost::system::error_code> &errors,
                       FoundCache &found, MissForms &misses) {
    switch (answer.status) {
    case rangedex::lookup_status::found:
        return found.tuple(answer);
    case rangedex::lookup_status::not_found:
        return misses.not_found();
    case rangedex::lookup_status::out_of_range:
        return misses.reserved();
    case rangedex::lookup_status::bad_address:
        break;
    }
    return misses.bad_address(errors[answer.range]);
}

// The engine searches a slice of the batch, then its results are made: the slice's answers stay in cache.
constexpr std::size_t batch_slice = 1 << 14;

PyObject *RouteOwl_lookup_many_impl(PyObject *addresses) {
    if (PyUnicode_Check(addresses) || PyBytes_Check(addresses) || PyByteArray_Check(addresses)) {
        return PyErr_Format(PyExc_TypeError, text::single_address, text::lookup_many, Py_TYPE(addresses)->tp_name);
    }
    if (Py_TYPE(addresses)->tp_iter == nullptr && !PySequence_Check(addresses)) {
        return PyErr_Format(PyExc_TypeError, text::not_iterable, text::lookup_many, Py_TYPE(addresses)->tp_name);
    }
    // A tuple of our own: no other thread can take an item away while the search runs without the interpreter lock.
    Ref items = Ref::steal(PyTuple_CheckExact(addresses) ? Py_NewRef(addresses) : PySequence_Tuple(addresses));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    PyObject **item = PySequence_Fast_ITEMS(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!SliceTexts::takes(item[i])) {
            return PyErr_Format(PyExc_TypeError, text::item_type, text::lookup_many, i, Py_TYPE(item[i])->tp_name);
        }
    }

    Ref results = Ref::steal(PyList_New(n));
    if (!results) return nullptr;
    // While it fills, the list is hidden from the collector, which would otherwise walk all of it at every
    // young collection that the new tuples start; it holds only untracked tuples until it is returned.
    PyObject_GC_UnTrack(results.get());
    // The whole batch answers from one set of tables: they are held shared from before the first search to after
    // the last result, which the results need (they read the pool). Each slice is searched without the
    // interpreter lock; its results are made with it, and no Python code runs meanwhile.
    std::shared_lock<std::shared_mutex> reading(rangedex::tables_lock, std::defer_lock);
    std::exception_ptr failure;
    PyThreadState *thread = PyEval_SaveThread();
    try {
        reading.lock();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);
    try {
        if (failure) std::rethrow_exception(failure);
        SliceTexts texts;
        std::vector<rangedex::batch_answer> answers(std::min(static_cast<std::size_t>(n), batch_slice));
        std::vector<boost::system::error_code> errors;
        FoundCache found(static_cast<std::size_t>(n));
        MissForms misses;
        for (Py_ssize_t begin = 0; begin < n; begin += static_cast<Py_ssize_t>(batch_slice)) {
            const std::size_t size = std::min(static_cast<std::size_t>(n - begin), batch_slice);
            const std::vector<std::string_view> &views = texts.of(item + begin, size);
            thread = PyEval_SaveThread();
            try {
                rangedex::find_many(views.data(), size, answers.data(), errors);
            } catch (...) {
                failure = std::current_exception();
            }
            PyEval_RestoreThread(thread);
            if (failure) std::rethrow_exception(failure);
            constexpr std::size_t ahead = 6;  // rows between the steps of asking ahead
            for (std::size_t i = 0; i < size; ++i) {
                if (i + 3 * ahead < size) found.ask_number(answers[i + 3 * ahead]);
                if (i + 2 * ahead < size) found.ask_slot(answers[i + 2 * ahead]);
                if (i + ahead < size) found.ask_texts(answers[i + ahead]);
                PyObject *result = batch_result(answers[i], errors, found, misses);
                if (result == nullptr) return nullptr;
                PyList_SET_ITEM(results.get(), begin + static_cast<Py_ssize_t>(i), result);
            }
        }
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
    PyObject_GC_Track(results.get());
    return results.release();
}


// _tsv(lines): the command line's TSV rows for a block of lines (bytes), and whether one of them was no
// address. A row is the line, a TAB, the AS number, a TAB and the description; unresolved, the line, two
// TABs and lookup's message in UTF-8. A line that holds a NUL byte is no address: it gets the row of an
// empty text. Each row ends with an LF.
class TsvRows {
public:
    // -1 with an exception set.
    int add(std::string_view line, const rangedex::batch_answer &answer,
            const std::vector<boost::system::error_code> &errors) {
        out_.append(line);
        switch (answer.status) {
        case rangedex::lookup_status::found: {
            if (numbers_.pooled()) {
                out_.append(row_texts.of(numbers_.pool(), static_cast<std::uint32_t>(numbers_.of(answer))));
                break;
            }
            const rangedex::info_view texts = numbers_.texts(answer);
            out_ += '\t';
            out_.append(texts.asn);
            out_ += '\t';
            out_.append(texts.description);
            break;
        }
        case rangedex::lookup_status::not_found:
            out_.append("\t\t").append(text::error_prefix).append(rangedex::text::ip_not_found);
            break;
        case rangedex::lookup_status::out_of_range:
            out_.append("\t\t").append(text::reserved);
            break;
        case rangedex::lookup_status::bad_address:
            if (bad_address(errors[answer.range]) < 0) return -1;
            out_.append("\t\t").append(message_);
            failed_ = true;
            break;
        }
        out_ += '\n';
        return 0;
    }
    void reserve(std::size_t size) { out_.reserve(size); }
    // Asks ahead for a found answer's number, then for where its text lies, then for the text.
    void ask_number(const rangedex::batch_answer &a) const noexcept {
        if (a.status == rangedex::lookup_status::found) numbers_.prefetch(a);
    }
    void ask_place(const rangedex::batch_answer &a) const noexcept {
        if (a.status != rangedex::lookup_status::found) return;
        if (numbers_.pooled()) {
            row_texts.prefetch(static_cast<std::uint32_t>(numbers_.of(a)));
        } else {
            numbers_.prefetch_texts(a);
        }
    }
    void ask_texts(const rangedex::batch_answer &a) const noexcept {
        if (a.status == rangedex::lookup_status::found && numbers_.pooled()) {
            row_texts.prefetch_text(static_cast<std::uint32_t>(numbers_.of(a)));
        }
    }
    PyObject *result() const {
        Ref block = Ref::steal(PyBytes_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size())));
        return block ? PyTuple_Pack(2, block.get(), failed_ ? Py_True : Py_False) : nullptr;
    }

private:
    // The error form's text of the parser's message as lookup gives it, in UTF-8; made again only when it changes.
    int bad_address(const boost::system::error_code &error) {
        Ref message, form;
        if (parse_failure_texts(error, message, form) < 0) return -1;
        if (form.get() == last_.get()) return 0;
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(form.get(), &size);
        if (utf8 == nullptr) return -1;
        message_.assign(utf8, static_cast<std::size_t>(size));
        last_ = std::move(form);
        return 0;
    }

    PairNumbers numbers_;
    std::string out_, message_;
    Ref last_;
    bool failed_ = false;
};

PyObject *RouteOwl_tsv(PyObject *, PyObject *lines) noexcept {
    if (!PyList_Check(lines)) return PyErr_Format(PyExc_TypeError, text::tsv_lines, Py_TYPE(lines)->tp_name);
    // The list is not changed while it is answered: no Python code runs here.
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    try {
        std::vector<std::string_view> views(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *line = PyList_GET_ITEM(lines, i);
            if (!PyBytes_Check(line)) return PyErr_Format(PyExc_TypeError, text::tsv_lines, Py_TYPE(line)->tp_name);
            views[static_cast<std::size_t>(i)] =
                std::string_view(PyBytes_AS_STRING(line), static_cast<std::size_t>(PyBytes_GET_SIZE(line)));
        }
        TsvRows rows;
        rows.reserve(static_cast<std::size_t>(n) * 64);
        std::vector<rangedex::batch_answer> answers(std::min(views.size(), batch_slice));
        std::vector<boost::system::error_code> errors;
        for (std::size_t begin = 0; begin < views.size(); begin += batch_slice) {
            const std::size_t size = std::min(views.size() - begin, batch_slice);
            rangedex::find_many(views.data() + begin, size, answers.data(), errors, false);
            constexpr std::size_t ahead = 8;
            for (std::size_t i = 0; i < size; ++i) {
                if (i + 3 * ahead < size) rows.ask_number(answers[i + 3 * ahead]);
                if (i + 2 * ahead < size) rows.ask_place(answers[i + 2 * ahead]);
                if (i + ahead < size) rows.ask_texts(answers[i + ahead]);
                if (rows.add(views[begin + i], answers[i], errors) < 0) return nullptr;
            }
        }
        return rows.result();
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
}

PyObject *RouteOwl_lookup_many(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *addresses;
    if (bind_arguments(text::lookup_many, lookup_many_names, 1, args, nargs,
                       KeywordArgs::from_names(kwnames, args + nargs), &addresses) < 0) {
        return nullptr;
    }
    return RouteOwl_lookup_many_impl(addresses);
}

// Runs work, which touches no Python object, without the interpreter lock and with the tables held shared, so
// that no construction swaps or frees them meanwhile; the engine lock is taken only once the interpreter lock
// is given up. -1 with the Python exception for what work threw.
template <class Work>
int with_tables_shared(Work work) {
    std::exception_ptr failure;
    PyThreadState *thread = PyEval_SaveThread();
    try {
        std::shared_lock<std::shared_mutex> reading(rangedex::tables_lock);
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        translate_native_failure();
    }
    return -1;
}

// lookup_arrow and ranges: Arrow arrays in through the PyCapsule interface, a pyarrow.Table out, made from
// native buffers that pyarrow takes over without copying.

// The ImportError of a method that needs pyarrow when it cannot be imported, with the cause chained.
int import_pyarrow(const char *method, Ref &pyarrow) {
    pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (pyarrow) return 0;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_ImportError, text::needs_pyarrow, method);
    PyObject *exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, cause);
    PyErr_SetRaisedException(exc);
    return -1;
}

// A record batch on its way to pyarrow: its two capsules, handed over by __arrow_c_array__.
struct ArrowBatchObject {
    PyObject_HEAD
    PyObject *schema;
    PyObject *array;
};

void ArrowBatch_dealloc(PyObject *self) noexcept {
    auto *batch = reinterpret_cast<ArrowBatchObject *>(self);
    Py_XDECREF(batch->schema);
    Py_XDECREF(batch->array);
    Py_TYPE(self)->tp_free(self);
}

// The requested schema is ignored, as the interface allows: the caller asks for none.
PyObject *ArrowBatch_arrow_c_array(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) noexcept {
    auto *batch = reinterpret_cast<ArrowBatchObject *>(self);
    return PyTuple_Pack(2, batch->schema, batch->array);
}

PyMethodDef ArrowBatch_methods[] = {
    {.ml_name = "__arrow_c_array__",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(ArrowBatch_arrow_c_array)),
     .ml_flags = METH_FASTCALL | METH_KEYWORDS,
     .ml_doc = nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ArrowBatch_Type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = text::arrow_batch_type_name;
    type.tp_basicsize = sizeof(ArrowBatchObject);
    type.tp_dealloc = ArrowBatch_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_methods = ArrowBatch_methods;
    return type;
}();

void release_schema_capsule(PyObject *capsule) noexcept {
    auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) return;
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void release_array_capsule(PyObject *capsule) noexcept {
    auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array == nullptr) return;
    if (array->release != nullptr) array->release(array);
    delete array;
}

// pyarrow.table() of the columns, which pyarrow then owns.
PyObject *to_table(PyObject *pyarrow, std::vector<arrow::column> columns, std::int64_t length) {
    auto *schema = new (std::nothrow) ArrowSchema{};
    auto *array = new (std::nothrow) ArrowArray{};
    Ref schema_capsule = Ref::steal(schema ? PyCapsule_New(schema, "arrow_schema", release_schema_capsule) : nullptr);
    if (!schema_capsule) delete schema;
    Ref array_capsule = Ref::steal(array ? PyCapsule_New(array, "arrow_array", release_array_capsule) : nullptr);
    if (!array_capsule) delete array;
    if (!schema_capsule || !array_capsule) return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    try {
        arrow::export_batch(std::move(columns), length, schema, array);
    } catch (...) {
        translate_native_failure();
        return nullptr;
    }
    Ref batch = Ref::steal(PyObject_New(PyObject, &ArrowBatch_Type));
    if (!batch) return nullptr;
    reinterpret_cast<ArrowBatchObject *>(batch.get())->schema = schema_capsule.release();
    reinterpret_cast<ArrowBatchObject *>(batch.get())->array = array_capsule.release();
    Ref table = Ref::steal(PyObject_GetAttrString(pyarrow, "table"));
    if (!table) return nullptr;
    return PyObject_CallOneArg(table.get(), batch.get());
}

// The string arrays of an Arrow object, every chunk of it, each moved out of its capsule.
class ArrowInput {
public:
    // -1 with a TypeError for an object that exports no Arrow array of strings or binary.
    int open(PyObject *obj, const char *method) {
        PyObject *export_array, *export_stream;
        if (PyObject_GetOptionalAttrString(obj, "__arrow_c_array__", &export_array) < 0) return -1;
        Ref array_method = Ref::steal(export_array);
        if (array_method) return open_array(array_method.get(), method);
        if (PyObject_GetOptionalAttrString(obj, "__arrow_c_stream__", &export_stream) < 0) return -1;
        Ref stream_method = Ref::steal(export_stream);
        if (stream_method) return open_stream(stream_method.get(), method);
        return fail_format(PyExc_TypeError, text::not_arrow, method, Py_TYPE(obj)->tp_name);
    }

    arrow::string_layout layout() const { return layout_; }
    std::vector<std::unique_ptr<arrow::owned<ArrowArray>>> &chunks() { return chunks_; }
    std::int64_t length() const {
        std::int64_t n = 0;
        for (const auto &chunk : chunks_) n += (*chunk)->length;
        return n;
    }

private:
    int check_schema(const ArrowSchema *schema, const char *method) {
        // A dictionary-encoded array has the format of its indices; its values are a schema of their own.
        layout_ = schema->dictionary == nullptr ? arrow::string_layout_of(schema->format) : arrow::string_layout::none;
        if (layout_ != arrow::string_layout::none) return 0;
        std::string name;
        try {
            name = schema->dictionary == nullptr ? arrow::format_name(schema->format)
                                                 : "dictionary of " + arrow::format_name(schema->dictionary->format);
        } catch (...) {
            translate_native_failure();
            return -1;
        }
        return fail_format(PyExc_TypeError, text::not_strings, method, name.c_str());
    }

    int add_chunk(ArrowArray *from, const char *method) {
        try {
            chunks_.push_back(std::make_unique<arrow::owned<ArrowArray>>(from));
        } catch (...) {
            from->release(from);
            translate_native_failure();
            return -1;
        }
        if (!arrow::string_array::well_formed(*chunks_.back()->get(), layout_)) {
            return fail_format(PyExc_ValueError, text::malformed_array, method);
        }
        return 0;
    }

    template <class T>
    static T *capsule_struct(PyObject *capsule, const char *name, const char *method) {
        auto *s = PyCapsule_CheckExact(capsule) ? static_cast<T *>(PyCapsule_GetPointer(capsule, name)) : nullptr;
        if (s == nullptr) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, text::bad_capsule, method, name);
            return nullptr;
        }
        if (s->release == nullptr) {
            PyErr_Format(PyExc_ValueError, text::released_capsule, method, name);
            return nullptr;
        }
        return s;
    }

    int open_array(PyObject *export_array, const char *method) {
        Ref pair = Ref::steal(PyObject_CallNoArgs(export_array));
        if (!pair) return -1;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            return fail_format(PyExc_TypeError, text::bad_capsule, method, "arrow_schema");
        }
        auto *schema = capsule_struct<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", method);
        if (schema == nullptr) return -1;
        auto *array = capsule_struct<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", method);
        if (array == nullptr) return -1;
        arrow::owned<ArrowSchema> owned_schema(schema);
        if (check_schema(owned_schema.get(), method) < 0) return -1;
        return add_chunk(array, method);
    }

    int open_stream(PyObject *export_stream, const char *method) {
        Ref capsule = Ref::steal(PyObject_CallNoArgs(export_stream));
        if (!capsule) return -1;
        auto *from = capsule_struct<ArrowArrayStream>(capsule.get(), "arrow_array_stream", method);
        if (from == nullptr) return -1;
        arrow::owned<ArrowArrayStream> stream(from);
        ArrowSchema schema{};
        if (stream.get()->get_schema(stream.get(), &schema) != 0) return stream_error(stream, method);
        arrow::owned<ArrowSchema> owned_schema(&schema);
        if (check_schema(owned_schema.get(), method) < 0) return -1;
        for (;;) {
            ArrowArray chunk{};
            if (stream.get()->get_next(stream.get(), &chunk) != 0) return stream_error(stream, method);
            if (chunk.release == nullptr) return 0;
            if (add_chunk(&chunk, method) < 0) return -1;
        }
    }

    static int stream_error(arrow::owned<ArrowArrayStream> &stream, const char *method) {
        const char *why = stream.get()->get_last_error(stream.get());
        return fail_format(PyExc_ValueError, text::stream_failed, method, why != nullptr ? why : "no message");
    }

    arrow::string_layout layout_ = arrow::string_layout::none;
    std::vector<std::unique_ptr<arrow::owned<ArrowArray>>> chunks_;
};

// The AS number as a uint32, when its text is one in decimal.
bool decimal_asn(std::string_view text, std::uint32_t &value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Distinct texts, each given the next index when first met and kept, in that order, as the values of a
// dictionary; an open-addressing table of their hashes finds them. A text is compared with the kept copy,
// which lies in one compact buffer, not with the scattered original. A caller that knows a text some rows
// ahead hashes it then and asks for its slot, so that the insert finds it in cache.
class TextIndex {
public:
    static std::uint64_t hash(std::string_view s) noexcept {
        // Eight bytes at a time, each word mixed in by a multiply; the length seeds it.
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        std::uint64_t tail = 0;
        if (i < s.size()) std::memcpy(&tail, s.data() + i, s.size() - i);
        h = (h ^ tail) * 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 29);
    }
    void prefetch(std::uint64_t h) const noexcept {
        if (!slots_.empty()) rangedex::detail::prefetch(&slots_[h & (slots_.size() - 1)]);
    }

    // The index of the text of hash h, and whether it is new.
    std::pair<std::int32_t, bool> insert(std::string_view s, std::uint64_t h) {
        if (2 * (values_.size() + 1) > static_cast<std::int64_t>(slots_.size())) grow();
        for (std::size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot &slot = slots_[at];
            if (slot.index < 0) {
                slot = Slot{h, static_cast<std::int32_t>(values_.size())};
                values_.append(s);
                return {slot.index, true};
            }
            if (slot.hash == h && values_[slot.index] == s) return {slot.index, false};
        }
    }
    std::pair<std::int32_t, bool> insert(std::string_view s) { return insert(s, hash(s)); }
    const arrow::string_builder &values() const { return values_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int32_t index = -1;
    };
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot &slot : old) {
            if (slot.index < 0) continue;
            std::size_t at = slot.hash & (slots_.size() - 1);
            while (slots_[at].index >= 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = slot;
        }
    }
    std::vector<Slot> slots_;
    arrow::string_builder values_{false};
};

// The columns' values of each pair met in one call, made once, when first met: its AS number and its
// description's place in the dictionary, which holds each description once.
class PairRecords {
public:
    // In the table itself, so that a row reads its pair's record where it looks for it.
    struct Record {
        std::uint32_t asn;
        std::int32_t description;  // its index in the dictionary + 1; 0 until the pair is met
        bool has_asn;
    };

    explicit PairRecords(std::size_t items) : records_(numbers_.count(), items) {}

    // The rows ask ahead, step by step, for what of() reads: the pair's number, its record, the texts of a new
    // pair; then a new pair's description is hashed and its slot in the dictionary asked for.
    void ask_number(const rangedex::batch_answer &a) const noexcept {
        if (a.status == rangedex::lookup_status::found) numbers_.prefetch(a);
    }
    void ask_record(const rangedex::batch_answer &a) const noexcept {
        if (a.status != rangedex::lookup_status::found) return;
        records_.prefetch(numbers_.of(a));
        numbers_.prefetch_place(a);
    }
    void ask_texts(const rangedex::batch_answer &a) noexcept {
        if (a.status == rangedex::lookup_status::found && records_[numbers_.of(a)].description == 0) {
            numbers_.prefetch_texts(a);
        }
    }
    // Returns the hash, or 0 for none.
    std::uint64_t prepare(const rangedex::batch_answer &a) {
        if (a.status != rangedex::lookup_status::found || records_[numbers_.of(a)].description != 0) return 0;
        const std::uint64_t h = TextIndex::hash(numbers_.texts(a).description);
        descriptions_.prefetch(h);
        return h;
    }

    // The record of a found answer; hash is what prepare() gave for it, or 0.
    const Record &of(const rangedex::batch_answer &a, std::uint64_t hash = 0) {
        Record &r = records_[numbers_.of(a)];
        if (r.description == 0) {
            const rangedex::info_view texts = numbers_.texts(a);
            r.has_asn = decimal_asn(texts.asn, r.asn);
            if (hash == 0) hash = TextIndex::hash(texts.description);
            r.description = descriptions_.insert(texts.description, hash).first + 1;
        }
        return r;
    }

    const arrow::string_builder &dictionary() const { return descriptions_.values(); }

private:
    PairNumbers numbers_;
    PairTable<Record> records_;
    TextIndex descriptions_;
};

// A dictionary-encoded column: indices (of the index format) into a dictionary of binary or string values.
arrow::column dictionary_column(const char *name, const char *index_format, const char *value_format,
                                std::int64_t length, std::int64_t null_count, arrow::buffer validity,
                                arrow::buffer indices, const arrow::string_builder &values) {
    auto dictionary = std::make_shared<arrow::column>();
    dictionary->format = value_format;
    dictionary->length = values.size();
    dictionary->buffers.resize(3);
    if (!values.finish(dictionary->buffers[1], dictionary->buffers[2])) {
        throw std::length_error(text::dictionary_too_large);
    }
    arrow::column c{name, index_format, length, null_count, {}, dictionary};
    c.buffers.push_back(std::move(validity));
    c.buffers.push_back(std::move(indices));
    return c;
}

arrow::column plain_column(const char *name, const char *format, std::int64_t length, std::int64_t null_count,
                           arrow::buffer validity, arrow::buffer values) {
    arrow::column c{name, format, length, null_count, {}, nullptr};
    c.buffers.push_back(std::move(validity));
    c.buffers.push_back(std::move(values));
    return c;
}

// A column of strings with 64-bit offsets, none null.
arrow::column string_column(const char *name, std::int64_t length, const arrow::string_builder &values) {
    arrow::column c{name, values.large() ? "U" : "u", length, 0, {}, nullptr};
    c.buffers.resize(3);
    if (!values.finish(c.buffers[1], c.buffers[2])) throw std::length_error(text::dictionary_too_large);
    return c;
}

// The last address of a range as its line gives it; nothing when its second field is no address, or when the
// tables were changed by hand and keep no last addresses.
std::optional<rangedex::Address> range_last(bool v6, std::size_t range) {
    if (v6) return range < rangedex::ipv6_lasts.size() ? rangedex::ipv6_lasts.address(range) : std::nullopt;
    return range < rangedex::ipv4_lasts.size() ? rangedex::ipv4_lasts.address(range) : std::nullopt;
}

// The status column's values, in the order of its codes.
enum status_code : std::int8_t { status_found, status_not_found, status_bad_address, status_reserved };

arrow::string_builder status_names() {
    arrow::string_builder names(false);
    for (const char *name : {"found", "not_found", "bad_address", "reserved"}) names.append(name);
    return names;
}

// The columns of lookup_arrow, row by row.
class LookupColumns {
public:
    LookupColumns(std::int64_t n, bool ranges)
        : n_(n), ranges_(ranges), asn_valid_(n), description_valid_(n), status_valid_(n),
          asn_(static_cast<std::size_t>(n) * 4), description_(static_cast<std::size_t>(n) * 4),
          status_(static_cast<std::size_t>(n)), first_(ranges ? n : 0), last_(ranges ? n : 0) {}

    void add(std::int64_t row, const rangedex::batch_answer &answer, PairRecords &records, std::uint64_t hash) {
        status_valid_.set(row);
        std::int8_t code = status_found;
        if (ranges_) {
            first_.pad(row);
            last_.pad(row);
        }
        switch (answer.status) {
        case rangedex::lookup_status::found: {
            if (ranges_) {
                const auto &starts = answer.v6 ? rangedex::ipv6_starts : rangedex::ipv4_starts;
                first_.add(row, starts[answer.range]);
                last_.add(row, range_last(answer.v6, answer.range));
            }
            const PairRecords::Record &r = records.of(answer, hash);
            if (r.has_asn) {
                asn_.as<std::uint32_t>()[row] = r.asn;
                asn_valid_.set(row);
                ++asns_;
            }
            description_.as<std::int32_t>()[row] = r.description - 1;
            description_valid_.set(row);
            ++found_;
            break;
        }
        case rangedex::lookup_status::not_found:
            code = status_not_found;
            break;
        case rangedex::lookup_status::out_of_range:
            code = status_reserved;
            break;
        case rangedex::lookup_status::bad_address:
            code = status_bad_address;
            break;
        }
        status_.as<std::int8_t>()[row] = code;
        ++answered_;
    }

    std::vector<arrow::column> finish(const PairRecords &records) {
        std::vector<arrow::column> columns;
        columns.push_back(plain_column("asn", "I", n_, n_ - asns_, asn_valid_.release(), std::move(asn_)));
        columns.push_back(dictionary_column("description", "i", "z", n_, n_ - found_, description_valid_.release(),
                                            std::move(description_), records.dictionary()));
        columns.push_back(dictionary_column("status", "c", "u", n_, n_ - answered_, status_valid_.release(),
                                            std::move(status_), status_names()));
        if (ranges_) {
            columns.push_back(first_.finish("range_first", n_));
            columns.push_back(last_.finish("range_last", n_));
        }
        return columns;
    }

private:
    // A column of addresses as text, made row by row in order; a row without one is null.
    class AddressTexts {
    public:
        explicit AddressTexts(std::int64_t n) : valid_(n) {}
        // Null rows up to row.
        void pad(std::int64_t row) {
            while (values_.size() < row) values_.append("");
        }
        void add(std::int64_t row, const std::optional<rangedex::Address> &a) {
            if (!a) return;
            values_.append(a->to_string());
            valid_.set(row);
            ++count_;
        }
        arrow::column finish(const char *name, std::int64_t n) {
            pad(n);
            arrow::column c = string_column(name, n, values_);
            c.null_count = n - count_;
            c.buffers[0] = valid_.release();
            return c;
        }

    private:
        arrow::string_builder values_{true};
        arrow::bitmap valid_;
        std::int64_t count_ = 0;
    };

    std::int64_t n_;
    bool ranges_;
    std::int64_t asns_ = 0, found_ = 0, answered_ = 0;
    arrow::bitmap asn_valid_, description_valid_, status_valid_;
    arrow::buffer asn_, description_, status_;
    AddressTexts first_, last_;
};

// The rows that are not null, searched a slice at a time so that the engine's answers stay small.
void lookup_chunks(ArrowInput &input, LookupColumns &columns, PairRecords &records, bool strict) {
    constexpr std::size_t slice = 1 << 14;
    std::vector<std::string_view> texts;
    std::vector<std::int64_t> rows;
    std::vector<rangedex::batch_answer> answers(slice);
    std::vector<boost::system::error_code> errors;
    texts.reserve(slice);
    rows.reserve(slice);
    std::int64_t base = 0;
    for (auto &chunk : input.chunks()) {
        const arrow::string_array values(*chunk->get(), input.layout());
        for (std::int64_t i = 0; i < values.size();) {
            texts.clear();
            rows.clear();
            for (; i < values.size() && texts.size() < slice; ++i) {
                if (values.is_null(i)) continue;
                texts.push_back(values[i]);
                rows.push_back(base + i);
            }
            rangedex::find_many(texts.data(), texts.size(), answers.data(), errors, true, strict);
            // Each step of asking ahead (number, record, texts, hash) is this many rows before the next;
            // hashes[] holds those of the rows between the hash and the read.
            constexpr std::size_t ahead = 6;
            std::uint64_t hashes[2 * ahead] = {};
            const std::size_t n = texts.size();
            for (std::size_t j = 0; j < n; ++j) {
                if (j + 4 * ahead < n) records.ask_number(answers[j + 4 * ahead]);
                if (j + 3 * ahead < n) records.ask_record(answers[j + 3 * ahead]);
                if (j + 2 * ahead < n) records.ask_texts(answers[j + 2 * ahead]);
                if (j + ahead < n) hashes[(j + ahead) % (2 * ahead)] = records.prepare(answers[j + ahead]);
                columns.add(rows[j], answers[j], records, j >= ahead ? hashes[j % (2 * ahead)] : 0);
            }
        }
        base += values.size();
    }
}

PyObject *lookup_arrow_impl(PyObject *addresses, bool ranges, bool strict) {
    Ref pyarrow;
    if (import_pyarrow(text::lookup_arrow, pyarrow) < 0) return nullptr;
    ArrowInput input;
    if (input.open(addresses, text::lookup_arrow) < 0) return nullptr;
    const std::int64_t n = input.length();
    std::vector<arrow::column> columns;
    if (with_tables_shared([&] {
            PairRecords records(static_cast<std::size_t>(n));
            LookupColumns out(n, ranges);
            lookup_chunks(input, out, records, strict);
            columns = out.finish(records);
        }) < 0) {
        return nullptr;
    }
    return to_table(pyarrow.get(), std::move(columns), n);
}

// ranges(): every range of the tables in table order, IPv4 first, with its family, first and last address,
// AS number and description.
std::vector<arrow::column> range_columns() {
    const std::size_t v4 = rangedex::ipv4_info.size(), n = v4 + rangedex::ipv6_info.size();
    const auto length = static_cast<std::int64_t>(n);
    arrow::buffer family(n), asn(n * 4), description(n * 4);
    arrow::bitmap asn_valid(length);
    arrow::string_builder first(true), last(true);
    arrow::bitmap last_valid(length);
    std::int64_t lasts = 0;
    TextIndex descriptions;
    std::int64_t asns = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool v6 = i >= v4;
        const std::size_t r = v6 ? i - v4 : i;
        const rangedex::AsnInfo &info = v6 ? rangedex::ipv6_info[r] : rangedex::ipv4_info[r];
        family.as<std::uint8_t>()[i] = v6 ? 6 : 4;
        first.append((v6 ? rangedex::ipv6_starts : rangedex::ipv4_starts)[r].to_string());
        if (const std::optional<rangedex::Address> end = range_last(v6, r)) {
            last.append(end->to_string());
            last_valid.set(static_cast<std::int64_t>(i));
            ++lasts;
        } else {
            last.append("");
        }
        if (decimal_asn(info.first, asn.as<std::uint32_t>()[i])) {
            asn_valid.set(static_cast<std::int64_t>(i));
            ++asns;
        }
        description.as<std::int32_t>()[i] = descriptions.insert(info.second).first;
    }
    std::vector<arrow::column> columns;
    columns.push_back(plain_column("family", "C", length, 0, arrow::buffer(), std::move(family)));
    columns.push_back(string_column("first", length, first));
    columns.push_back(string_column("last", length, last));
    columns.back().null_count = length - lasts;
    columns.back().buffers[0] = last_valid.release();
    columns.push_back(plain_column("asn", "I", length, length - asns, asn_valid.release(), std::move(asn)));
    columns.push_back(dictionary_column("description", "i", "z", length, 0, arrow::buffer(), std::move(description),
                                        descriptions.values()));
    return columns;
}

PyObject *RouteOwl_ranges(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (bind_arguments(text::ranges, nullptr, 0, args, nargs, KeywordArgs::from_names(kwnames, args + nargs),
                       nullptr) < 0) {
        return nullptr;
    }
    Ref pyarrow;
    if (import_pyarrow(text::ranges, pyarrow) < 0) return nullptr;
    std::vector<arrow::column> columns;
    if (with_tables_shared([&] { columns = range_columns(); }) < 0) return nullptr;
    const std::int64_t length = columns.front().length;
    return to_table(pyarrow.get(), std::move(columns), length);
}

// _current(): an instance for the tables loaded now, made without loading anything. Every instance answers
// from the process's tables; this one serves the package's helpers that take no instance.
PyObject *RouteOwl_current(PyObject *cls, PyObject *) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<RouteOwlObject *>(self)->vtab = &routeowl_vtable;
    return self;
}

// lookup_arrow's keyword-only flags are taken out of the call's keywords; the rest is bound as for every method.
int take_flags(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *const *flag_names,
               bool *flags, std::size_t n_flags, std::vector<PyObject *> &values, Ref &names) {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return -1;
    try {
        values.assign(args, args + nargs);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, i);
            std::size_t flag = 0;
            while (flag < n_flags && !(PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, flag_names[flag]))) ++flag;
            if (flag < n_flags) {
                const int truth = PyObject_IsTrue(args[nargs + i]);
                if (truth < 0) return -1;
                flags[flag] = truth != 0;
            } else {
                if (PyList_Append(kept.get(), name) < 0) return -1;
                values.push_back(args[nargs + i]);
            }
        }
    } catch (...) {
        translate_native_failure();
        return -1;
    }
    if (PyList_GET_SIZE(kept.get()) == 0) return 0;
    names = Ref::steal(PyList_AsTuple(kept.get()));
    return names ? 0 : -1;
}

const char *const lookup_arrow_flags[] = {"ranges", "strict"};

PyObject *RouteOwl_lookup_arrow(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    bool flags[2] = {false, false};
    std::vector<PyObject *> values;
    Ref names;
    if (take_flags(args, nargs, kwnames, lookup_arrow_flags, flags, 2, values, names) < 0) return nullptr;
    PyObject *addresses;
    if (bind_arguments(text::lookup_arrow, lookup_many_names, 1, values.data(), nargs,
                       KeywordArgs::from_names(names.get(), values.data() + nargs), &addresses) < 0) {
        return nullptr;
    }
    return lookup_arrow_impl(addresses, flags[0], flags[1]);
}

PyObject *raise_no_reduce() {
    Ref exc = Ref::steal(PyObject_Call(builtin_TypeError, no_reduce_args, nullptr));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

PyObject *RouteOwl_reduce(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (bind_arguments(text::reduce, nullptr, 0, args, nargs, KeywordArgs::from_names(kwnames, args + nargs),
                       nullptr) < 0) {
        return nullptr;
    }
    return raise_no_reduce();
}

PyObject *RouteOwl_setstate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *state;
    if (bind_arguments(text::setstate, setstate_names, 1, args, nargs,
                       KeywordArgs::from_names(kwnames, args + nargs), &state) < 0) {
        return nullptr;
    }
    return raise_no_reduce();
}

PyMethodDef RouteOwl_reduce_def = {
    .ml_name = text::reduce,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_reduce)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = nullptr,
};

PyMethodDef RouteOwl_setstate_def = {
    .ml_name = text::setstate,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_setstate)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = nullptr,
};

PyMethodDef RouteOwl_lookup_many_def = {
    .ml_name = text::lookup_many,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_lookup_many)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "lookup_many($self, /, addresses)\n--\n\n"
              "A list with lookup's result for each address of the iterable: bytes, bytearray or ASCII str.",
};

PyMethodDef RouteOwl_lookup_arrow_def = {
    .ml_name = text::lookup_arrow,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_lookup_arrow)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "lookup_arrow($self, /, addresses, *, ranges=False, strict=False)\n--\n\n"
              "A pyarrow.Table of asn, description and status for each address of an Arrow string or binary array.",
};

PyMethodDef RouteOwl_ranges_def = {
    .ml_name = text::ranges,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_ranges)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "ranges($self, /)\n--\n\n"
              "A pyarrow.Table of every loaded range: family, first, last, asn and description, in table order.",
};

PyMethodDef RouteOwl_current_def = {
    .ml_name = "_current",
    .ml_meth = RouteOwl_current,
    .ml_flags = METH_CLASS | METH_NOARGS,
    .ml_doc = nullptr,
};

PyMethodDef RouteOwl_tsv_def = {
    .ml_name = "_tsv",
    .ml_meth = RouteOwl_tsv,
    .ml_flags = METH_O,
    .ml_doc = nullptr,
};

PyMethodDef RouteOwl_load_def = {
    .ml_name = text::load,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_load)),
    .ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS,
    .ml_doc = text::load_doc,
};

PyMethodDef RouteOwl_loaded_def = {
    .ml_name = text::loaded,
    .ml_meth = RouteOwl_loaded,
    .ml_flags = METH_NOARGS | METH_CLASS,
    .ml_doc = text::loaded_doc,
};

PyMethodDef RouteOwl_lookup_def = {
    .ml_name = text::lookup,
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(RouteOwl_lookup)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = nullptr,
};

// Slots: allocation is construction, release frees the record; everything else is inherited. Set on an
// empty record, since an initialiser with designators would have to name every field of the structure.
PyTypeObject RouteOwl_Type = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = text::type_name;
    type.tp_basicsize = sizeof(RouteOwlObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = RouteOwl_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = nullptr;
    type.tp_new = RouteOwl_new;
    return type;
}();

// Installs one method descriptor (a class method's, for METH_CLASS) in the class dictionary.
int add_method(PyMethodDef *def) {
    Ref descr = Ref::steal((def->ml_flags & METH_CLASS) ? PyDescr_NewClassMethod(&RouteOwl_Type, def)
                                                        : PyDescr_NewMethod(&RouteOwl_Type, def));
    if (!descr) return -1;
    return PyDict_SetItemString(RouteOwl_Type.tp_dict, def->ml_name, descr.get());
}

int copy_spec_attribute(PyObject *spec, PyObject *moddict, const char *from, const char *to, bool allow_none) {
    PyObject *value;
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found < 0) return -1;
    if (found == 0) return 0;
    int rc = 0;
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(moddict, to, value);
    Py_DECREF(value);
    return rc;
}

PyObject *routeowl_create(PyObject *spec, PyModuleDef *) noexcept {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
    } else if (main_interpreter_id != id) {
        return PyErr_Format(PyExc_ImportError, "%s", text::interpreter_change);
    }
    if (module_object != nullptr) return Py_NewRef(module_object);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *moddict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, moddict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, moddict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

int set_string(PyObject **slot, const char *value) {
    Py_XSETREF(*slot, PyUnicode_FromString(value));
    return *slot != nullptr ? 0 : -1;
}

int get_builtin(PyObject *builtins, PyObject *name, PyObject **slot) {
    PyObject *value;
    const int found = PyObject_GetOptionalAttr(builtins, name, &value);
    if (found < 0) return -1;
    if (found == 0) return fail_format(PyExc_NameError, text::name_not_defined, name);
    Py_XSETREF(*slot, value);
    return 0;
}

int exec_steps(PyObject *module, bool *registered) {
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins.get()) < 0) return -1;

    const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) {
        char message[200];
        PyOS_snprintf(message, sizeof message, text::version_mismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                      text::qualified_module_name, text::does_not_match, runtime_major, runtime_minor);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
    }

    if (set_string(&str_IndexError, "IndexError") < 0 || set_string(&str_RuntimeError, "RuntimeError") < 0 ||
        set_string(&str_TypeError, "TypeError") < 0 || set_string(&str_lookup, text::lookup) < 0 ||
        set_string(&str_error_prefix, text::error_prefix) < 0 || set_string(&str_no_reduce, text::no_reduce) < 0 ||
        set_string(&str_ip_not_found, rangedex::text::ip_not_found) < 0 ||
        set_string(&str_invalid_subscript, rangedex::text::invalid_subscript) < 0) {
        return -1;
    }
    Py_XSETREF(str_ip_not_found_form, PyUnicode_Concat(str_error_prefix, str_ip_not_found));
    Py_XSETREF(str_invalid_subscript_form, PyUnicode_Concat(str_error_prefix, str_invalid_subscript));
    if (str_ip_not_found_form == nullptr || str_invalid_subscript_form == nullptr) return -1;

    PyObject *modules = PyImport_GetModuleDict();
    const int present = PyDict_ContainsString(modules, text::qualified_module_name);
    if (present < 0) return -1;
    if (present == 0) {
        if (PyDict_SetItemString(modules, text::qualified_module_name, module) < 0) return -1;
        *registered = true;
    }

    if (get_builtin(builtins.get(), str_IndexError, &builtin_IndexError) < 0 ||
        get_builtin(builtins.get(), str_RuntimeError, &builtin_RuntimeError) < 0 ||
        get_builtin(builtins.get(), str_TypeError, &builtin_TypeError) < 0) {
        return -1;
    }
    index_error_clause = clause_of(PyExc_IndexError);
    runtime_error_clause = clause_of(PyExc_RuntimeError);

    Py_XSETREF(reserved_tuple, Py_BuildValue("(Os)", Py_None, text::reserved));
    if (reserved_tuple == nullptr) return -1;
    Py_XSETREF(no_reduce_args, PyTuple_Pack(1, str_no_reduce));
    if (no_reduce_args == nullptr) return -1;

    routeowl_vtable.lookup = RouteOwl_lookup_native;
    if (PyType_Ready(&RouteOwl_Type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "RouteOwl", reinterpret_cast<PyObject *>(&RouteOwl_Type)) < 0) return -1;
    if (add_method(&RouteOwl_reduce_def) < 0 || add_method(&RouteOwl_setstate_def) < 0) {
        return fail_format(PyExc_RuntimeError, text::pickling_init, RouteOwl_Type.tp_name);
    }
    if (add_method(&RouteOwl_lookup_def) < 0 || add_method(&RouteOwl_load_def) < 0 ||
        add_method(&RouteOwl_loaded_def) < 0 || add_method(&RouteOwl_lookup_many_def) < 0 ||
        add_method(&RouteOwl_lookup_arrow_def) < 0 || add_method(&RouteOwl_ranges_def) < 0 ||
        add_method(&RouteOwl_tsv_def) < 0 || add_method(&RouteOwl_current_def) < 0) {
        return -1;
    }
    if (PyType_Ready(&ArrowBatch_Type) < 0) return -1;
    // The importing thread is ready to throw before any load has used up memory.
    rangedex::detail::prepare_thread();
    PyType_Modified(&RouteOwl_Type);

    Ref test = Ref::steal(PyDict_New());
    if (!test || PyModule_AddObjectRef(module, "__test__", test.get()) < 0) return -1;
    return 0;
}

int routeowl_exec(PyObject *module) noexcept {
    if (module_object != nullptr) {
        if (module_object == module) return 0;
        return fail(PyExc_RuntimeError, text::reinitialisation);
    }
    module_object = Py_NewRef(module);
    bool registered = false;
    if (exec_steps(module, &registered) < 0) {
        // Take back our own sys.modules entry, so that a later import starts afresh under any name.
        if (registered) {
            PyObject *exc = PyErr_GetRaisedException();
            if (PyDict_DelItemString(PyImport_GetModuleDict(), text::qualified_module_name) < 0) PyErr_Clear();
            PyErr_SetRaisedException(exc);
        }
        Py_CLEAR(module_object);
        return -1;
    }
    return 0;
}

PyMethodDef routeowl_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot routeowl_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(routeowl_create)},
    {Py_mod_exec, reinterpret_cast<void *>(routeowl_exec)},
    {0, nullptr},
};

PyModuleDef routeowl_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = text::module_name,
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = routeowl_functions,
    .m_slots = routeowl_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_routeowl(void) noexcept { return PyModuleDef_Init(&routeowl_module); }
