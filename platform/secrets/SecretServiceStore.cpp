/*
 * Keeps secrets in the desktop keyring through libsecret, turning its asynchronous calls into
 * blocking ones with a time limit. Each public operation builds its own Exchange, which connects
 * to the service, fetches the default collection, searches for the matching items and then acts on
 * them. The Exchange runs each step through one BoundedCall, so all steps of an operation share a
 * single deadline. Reads, writes, removals and the probe use a service type that refuses prompts
 * and need an unlocked collection; unlock() alone uses the ordinary type. GLib errors are turned
 * into SecretStatus codes in one place, failureFrom().
 */
#include "platform/secrets/SecretServiceStore.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::platform {

namespace {

constexpr char contentType[] = "application/octet-stream";
// How long a call waits for an operation to acknowledge its cancellation before giving up on it.
constexpr std::chrono::milliseconds cancellationGrace{1000};

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
// Holds one reference to a GObject. Handing it a pointer takes over the caller's reference and
// adds none, so a borrowed pointer must be given its own reference first.
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// No null check is needed here or in the two deleters below, since unique_ptr does not call its
// deleter for a null pointer.
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SchemaUnref {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// A service whose prompts are refused: nothing but unlock() may ever put a dialog in front of
// the user, and a prompt would block a call made on the main actor.
GQuark promptRefusedQuark() {
    // A separate error domain lets failureFrom() tell a refused prompt from other failures. GLib
    // keeps the pointer it is given, so the text must live as long as the process, as a literal
    // does.
    return g_quark_from_static_string("tavrin-secret-prompt-refused");
}
// Only its address matters: it marks the tasks made by refusePromptAsync.
int promptTag;

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
    g_set_error_literal(error, promptRefusedQuark(), 1, "the keyring asked to prompt");
    return nullptr;
}

// The refusal is delivered as an already failed GTask, so the operation that wanted the prompt
// gets its callback in the usual way and ends with this error instead of waiting.
void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData) {
    g_task_report_new_error(self, callback, userData, &promptTag, promptRefusedQuark(), 1, "%s",
                            "the keyring asked to prompt");
}

// The task holds only an error, so this returns null and moves that error to the caller.
GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(
        g_task_propagate_pointer(reinterpret_cast<GTask*>(result), error));
}

// Replaces the blocking, the asynchronous and the finishing hook together, because
// refusePromptFinish must match the kind of result that refusePromptAsync produces.
void noPromptClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = refusePromptSync;
    serviceClass->prompt_async = refusePromptAsync;
    serviceClass->prompt_finish = refusePromptFinish;
}

// A GType name can be registered just once in a process; the static local does it on first use,
// also when several threads arrive together. The parent's class and instance sizes are reused
// because the subclass adds no fields.
GType noPromptServiceType() {
    static const GType type = g_type_register_static_simple(
        secret_service_get_type(), "TavrinNoPromptSecretService", sizeof(SecretServiceClass),
        noPromptClassInit, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// Looks for a bus in the environment without connecting. The explicit address wins; otherwise the
// usual socket is tried, so XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus" if
// that socket exists. Variables that are set but empty count as unset.
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return std::string(address);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Some characters have a meaning of their own in a D-Bus address, such as the comma
            // between its keys, so the path is escaped: a space becomes %20.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

// One bounded exchange: a main context of its own, pushed as this thread's default for the
// call's length, and a cancellable cancelled when the deadline passes.
class BoundedCall {
public:
    // The context must be the thread's default before the first operation starts, because GLib
    // delivers an operation's callback to the context that was default at its start. With a
    // timeout of 5000 ms, cancellation comes at 5000 ms and the hard stop at 6000 ms, counted from
    // here and not from each step.
    explicit BoundedCall(std::chrono::milliseconds timeout)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        deadline_ = attachTimer(timeout, &BoundedCall::onDeadline);
        hardStop_ = attachTimer(timeout + cancellationGrace, &BoundedCall::onHardStop);
    }

    ~BoundedCall() {
        // The timers carry a pointer to this object, so they are destroyed before the context runs
        // again below.
        g_source_destroy(deadline_);
        g_source_unref(deadline_);
        g_source_destroy(hardStop_);
        g_source_unref(hardStop_);
        // Let what the finished operations queued (closed signals, idle unrefs) run here.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        // Push and pop must pair up on one thread, so the object has to be destroyed on the thread
        // that made it, after any context pushed later has been popped.
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    // The timers hold this object's address and the destructor releases raw pointers, so a copy
    // would leave both wrong. Deleting the copies rules out moves as well.
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timedOut() const { return timedOut_; }

    // Owns references to what the callback received. An operation may report without a source
    // object, so success is judged by the result alone. A true value means that the operation
    // reported back, not that it succeeded; the matching finish function tells that.
    struct Finished {
        Owned<GObject> source;
        Owned<GAsyncResult> result;
        explicit operator bool() const { return result != nullptr; }
    };

    // Starts an operation through start(callback, userData) and runs this context until it
    // reports back. Empty when the deadline had passed before the start, or when the operation
    // did not acknowledge its cancellation within the grace period (it is then abandoned).
    template <class Start>
    Finished run(Start&& start) {
        // Once the deadline has passed, the later steps of an exchange are not even started.
        if (g_cancellable_is_cancelled(cancellable_)) return {};
        // On the heap, since an abandoned operation may call back after run() has returned.
        auto* pending = new Pending;
        // start runs to its end right here, so the lambdas passed in may capture locals by
        // reference. After the deadline the loop keeps turning: a cancelled operation normally
        // still reports, with an error, and is then collected like any other.
        start(&BoundedCall::onReady, static_cast<gpointer>(pending));
        while (pending->result == nullptr && !gaveUp_) g_main_context_iteration(context_, TRUE);
        if (pending->result == nullptr) {
            pending->abandoned = true;  // freed by its callback, should it ever come
            return {};
        }
        // The references taken in onReady pass to the owners here; deleting pending frees just the
        // struct.
        Finished finished{Owned<GObject>(pending->source), Owned<GAsyncResult>(pending->result)};
        delete pending;
        return finished;
    }

private:
    struct Pending {
        GObject* source = nullptr;
        GAsyncResult* result = nullptr;
        bool abandoned = false;
    };

    static void onReady(GObject* source, GAsyncResult* result, gpointer userData) {
        auto* pending = static_cast<Pending*>(userData);
        if (pending->abandoned) {
            delete pending;
            return;
        }
        // The callback's arguments are borrowed for its duration, while run() uses them after it
        // returns, hence the extra references.
        pending->source = source != nullptr ? static_cast<GObject*>(g_object_ref(source)) : nullptr;
        pending->result = static_cast<GAsyncResult*>(g_object_ref(result));
    }

    static gboolean onDeadline(gpointer self) {
        auto* call = static_cast<BoundedCall*>(self);
        // The flag makes failureFrom() report a timeout instead of the cancellation error that
        // follows.
        call->timedOut_ = true;
        g_cancellable_cancel(call->cancellable_);
        // Removal makes the timer fire once. The reference kept in deadline_ stays valid, so
        // destroying the source again in the destructor does no harm.
        return G_SOURCE_REMOVE;
    }

    // Sets the flag and nothing more; firing also wakes the blocking iteration in run(), which
    // then sees it.
    static gboolean onHardStop(gpointer self) {
        static_cast<BoundedCall*>(self)->gaveUp_ = true;
        return G_SOURCE_REMOVE;
    }

    // Returns a reference that the destructor must drop, separate from the one the context holds.
    GSource* attachTimer(std::chrono::milliseconds after, GSourceFunc function) {
        // The timer takes an unsigned count, so the value is kept in range at both ends: -5
        // becomes 0 and fires at the first chance instead of wrapping to a huge delay.
        const auto ms = after.count() < 0 ? 0 : after.count();
        GSource* source =
            g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT)));
        g_source_set_callback(source, function, this, nullptr);
        g_source_attach(source, context_);
        return source;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* deadline_ = nullptr;
    GSource* hardStop_ = nullptr;
    // Plain bools are enough for both flags: the timers run inside the iteration of context_, on
    // the thread that reads them.
    bool timedOut_ = false;
    bool gaveUp_ = false;
};

// Joins the step and its cause, as in "Cannot read the item: the keyring did not answer in time".
SecretStatus failure(std::int32_t code, std::string_view action, std::string_view why) {
    std::string text(action);
    text += ": ";
    text += why;
    return SecretStatus::failure(code, std::move(text));
}

// The status of a failed step. The texts come from the bus and the service, never a secret.
SecretStatus failureFrom(const BoundedCall& call, const GError* error, std::string_view action) {
    // The timeout is tested first because a cancelled operation also brings an error, which would
    // hide the real cause. A null error counts as no answer, which is what callers pass when run()
    // comes back empty.
    if (call.timedOut() || error == nullptr) {
        return failure(secret_status::notAvailable, action, "the keyring did not answer in time");
    }
    // The code tells callers what kind of failure it was: interactionNotAllowed when the keyring
    // is locked or wanted a prompt, notAvailable when the service could not be reached, and
    // ioError for the rest.
    std::int32_t code = secret_status::ioError;
    if (error->domain == promptRefusedQuark() ||
        g_error_matches(error, secret_error_get_quark(), SECRET_ERROR_IS_LOCKED)) {
        code = secret_status::interactionNotAllowed;
    } else if (error->domain == G_IO_ERROR) {
        code = secret_status::notAvailable;
    } else if (error->domain == G_DBUS_ERROR) {
        // These codes mean that there is no service to talk to, or that it went away or could not
        // be started. Others, such as access denied, come from a bus that did answer and stay
        // ioError.
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
                code = secret_status::notAvailable;
                break;
            default:
                break;
        }
    }
    return failure(code, action, error->message != nullptr ? error->message : "unknown error");
}

// Names reach libsecret as C strings, so "ab\0c" would be cut to "ab" and could match another
// item. D-Bus strings must also be valid UTF-8.
bool usableName(std::string_view text) {
    return text.find('\0') == std::string_view::npos && tavrin::text::isValidUTF8(text);
}

using Items = std::vector<Owned<SecretItem>>;

// The objects of one exchange with the service, torn down before its context.
class Exchange {
public:
    // Keeps a reference to the options, which must outlive the exchange. The timeout comes
    // separately because unlock() uses a different one from the other operations.
    Exchange(const SecretServiceStore::Options& options, std::chrono::milliseconds timeout)
        : options_(options), call_(timeout) {}

    ~Exchange() {
        collection_.reset();
        service_.reset();
    }

    // The bus, the service and its default collection, whatever its lock state.
    SecretStatus open(bool allowPrompt) {
        // Without a bus there is nothing to ask; GLib would otherwise try to launch one.
        if (!sessionBusAddress()) {
            return SecretStatus::failure(secret_status::notAvailable, "no session bus");
        }
        // The refusing type makes an operation that needs a dialog fail at once rather than wait
        // for the user.
        const GType type = allowPrompt ? secret_service_get_type() : noPromptServiceType();
        auto made = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_open(type, nullptr, SECRET_SERVICE_NONE, call_.cancellable(), callback,
                                data);
        });
        if (!made) return failureFrom(call_, nullptr, "Cannot reach the keyring");
        // GLib expects a null error at the start of a call. The variable can serve both steps
        // because a failed first step returns before the second.
        GError* error = nullptr;
        service_.reset(secret_service_open_finish(made.result.get(), &error));
        if (service_ == nullptr) return consume(error, "Cannot reach the keyring");

        auto found = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_collection_for_alias(service_.get(), SECRET_COLLECTION_DEFAULT,
                                        SECRET_COLLECTION_NONE, call_.cancellable(), callback,
                                        data);
        });
        if (!found) return failureFrom(call_, nullptr, "Cannot find the default keyring");
        collection_.reset(secret_collection_for_alias_finish(found.result.get(), &error));
        // A null collection has two meanings: with an error the lookup failed, without one the
        // service has no collection under the default alias.
        if (collection_ == nullptr) {
            if (error != nullptr) return consume(error, "Cannot find the default keyring");
            return SecretStatus::failure(secret_status::notAvailable,
                                         "the keyring has no default collection");
        }
        return SecretStatus::success();
    }

    // open() for the reads and writes: the default collection must be unlocked already.
    SecretStatus openUnlocked() {
        if (auto status = open(false); !status.isSuccess()) return status;
        // Tested up front, so a locked keyring gives a clear status before any item is searched
        // for or changed.
        if (secret_collection_get_locked(collection_.get())) return lockedStatus();
        return SecretStatus::success();
    }

    static SecretStatus lockedStatus() {
        return SecretStatus::failure(secret_status::interactionNotAllowed, "the keyring is locked");
    }

    // Our items named (service, account) in the default collection.
    SecretStatus search(const std::string& service, const std::string& account, Items& items) {
        // The schema's name takes part in the match, so items stored under another schema are not
        // found even if their service and account are equal.
        std::unique_ptr<SecretSchema, SchemaUnref> schema(secret_schema_new(
            options_.schemaName.c_str(), SECRET_SCHEMA_NONE, "service",
            SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr));
        // The table has no free functions and just borrows the strings, so service and account
        // must stay alive while it is in use.
        std::unique_ptr<GHashTable, HashTableUnref> attributes(
            g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(account.c_str()));
        // SECRET_SEARCH_ALL asks for every match and not just one; write() and remove() depend on
        // this to clear duplicates. The flags do not ask for the secrets, so load() fetches one
        // when it is needed.
        auto searched = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_collection_search(collection_.get(), schema.get(), attributes.get(),
                                     SECRET_SEARCH_ALL, call_.cancellable(), callback, data);
        });
        if (!searched) return failureFrom(call_, nullptr, "Cannot search the keyring");
        GError* error = nullptr;
        GList* list =
            secret_collection_search_finish(collection_.get(), searched.result.get(), &error);
        // An empty result is a null list too, so the error and not the list decides whether the
        // search failed.
        if (error != nullptr) return consume(error, "Cannot search the keyring");
        // Each element's reference moves into items, which is why g_list_free below releases the
        // nodes alone.
        for (GList* node = list; node != nullptr; node = node->next) {
            items.emplace_back(static_cast<SecretItem*>(node->data));
        }
        g_list_free(list);
        // create() stores under this schema, so a successful search must come before it.
        schema_ = std::move(schema);
        return SecretStatus::success();
    }

    SecretReadResult load(SecretItem* item) {
        // An item carries a lock state of its own, so it is checked even though the collection was
        // found unlocked.
        if (secret_item_get_locked(item)) return SecretReadResult::failed(lockedStatus());
        auto loaded = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_item_load_secret(item, call_.cancellable(), callback, data);
        });
        if (!loaded) {
            return SecretReadResult::failed(failureFrom(call_, nullptr, "Cannot read the item"));
        }
        GError* error = nullptr;
        if (!secret_item_load_secret_finish(item, loaded.result.get(), &error)) {
            return SecretReadResult::failed(consume(error, "Cannot read the item"));
        }
        // Returns a new reference, or null if the item holds no loaded secret.
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (value == nullptr) {
            return SecretReadResult::failed(
                SecretStatus::failure(secret_status::ioError, "the keyring gave no secret"));
        }
        // The length comes from libsecret and not from a terminator, so a secret with a NUL inside
        // keeps its full size: "a\0b" comes back as 3 bytes.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return SecretReadResult::foundBytes(std::string(bytes != nullptr ? bytes : "", length));
    }

    // Changes the secret of an existing item in place; the attributes that search() matches on are
    // not touched.
    SecretStatus replace(SecretItem* item, SecretValue* value) {
        if (secret_item_get_locked(item)) return lockedStatus();
        auto done = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_item_set_secret(item, value, call_.cancellable(), callback, data);
        });
        if (!done) return failureFrom(call_, nullptr, "Cannot write the item");
        GError* error = nullptr;
        if (!secret_item_set_secret_finish(item, done.result.get(), &error)) {
            return consume(error, "Cannot write the item");
        }
        return SecretStatus::success();
    }

    // Adds a new item with the same two attributes that search() looks for, so later searches find
    // it. Call it after open() and search(), which supply the service, the collection and the
    // schema.
    SecretStatus create(const std::string& service, const std::string& account,
                        SecretValue* value) {
        std::unique_ptr<GHashTable, HashTableUnref> attributes(
            g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                            const_cast<char*>(account.c_str()));
        // The text a keyring manager shows for the item: "mail" and "user1" give "mail (user1)".
        // Lookups do not use it.
        const std::string label = service + " (" + account + ")";
        // Storing by the path of the collection that was searched puts the item where the next
        // search will look.
        const char* collectionPath =
            g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection_.get()));
        auto done = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_store(service_.get(), schema_.get(), attributes.get(), collectionPath,
                                 label.c_str(), value, call_.cancellable(), callback, data);
        });
        if (!done) return failureFrom(call_, nullptr, "Cannot add the item");
        GError* error = nullptr;
        if (!secret_service_store_finish(service_.get(), done.result.get(), &error)) {
            return consume(error, "Cannot add the item");
        }
        return SecretStatus::success();
    }

    SecretStatus erase(SecretItem* item) {
        if (secret_item_get_locked(item)) return lockedStatus();
        auto done = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_item_delete(item, call_.cancellable(), callback, data);
        });
        if (!done) return failureFrom(call_, nullptr, "Cannot delete the item");
        GError* error = nullptr;
        if (!secret_item_delete_finish(item, done.result.get(), &error)) {
            return consume(error, "Cannot delete the item");
        }
        return SecretStatus::success();
    }

    // Returns at once if the collection is already unlocked, so no dialog appears without need.
    // Needs a successful open(true) first, as the refusing service type would turn down the
    // prompt.
    SecretStatus unlockCollection() {
        if (!secret_collection_get_locked(collection_.get())) return SecretStatus::success();
        // The list borrows collection_ without a reference of its own, so it is freed without an
        // unref.
        GList* objects = g_list_append(nullptr, collection_.get());
        auto done = call_.run([&](GAsyncReadyCallback callback, gpointer data) {
            secret_service_unlock(service_.get(), objects, call_.cancellable(), callback, data);
        });
        g_list_free(objects);
        if (!done) return failureFrom(call_, nullptr, "Cannot unlock the keyring");
        GError* error = nullptr;
        GList* unlocked = nullptr;
        const gint count =
            secret_service_unlock_finish(service_.get(), done.result.get(), &unlocked, &error);
        // This list, unlike the one passed in, owns references to its objects, so both are
        // released. A null list is fine here.
        g_list_free_full(unlocked, g_object_unref);
        if (error != nullptr) return consume(error, "Cannot unlock the keyring");
        // The call can end without an error and still have unlocked nothing; a count of 0 is
        // therefore reported as a failure.
        if (count < 1) {
            return SecretStatus::failure(secret_status::interactionNotAllowed,
                                         "the keyring stayed locked");
        }
        return SecretStatus::success();
    }

    SecretCollection* collection() const { return collection_.get(); }

private:
    // Takes ownership of the error and frees it after its message has been copied into the status.
    // A null error is allowed and reads as no answer.
    SecretStatus consume(GError* error, std::string_view action) {
        OwnedError owned(error);
        return failureFrom(call_, owned.get(), action);
    }

    const SecretServiceStore::Options& options_;
    // Declared before the objects below and so destroyed after them: their release can still queue
    // work on the context, which the destructor of BoundedCall then runs.
    BoundedCall call_;
    Owned<SecretService> service_;
    Owned<SecretCollection> collection_;
    std::unique_ptr<SecretSchema, SchemaUnref> schema_;
};

SecretStatus badName() {
    return SecretStatus::failure(secret_status::invalidParameter,
                                 "a keyring item's service and account must be UTF-8 without NUL");
}

}  // namespace

SecretServiceStore::SecretServiceStore() : SecretServiceStore(Options{}) {}

SecretServiceStore::SecretServiceStore(Options options) : options_(std::move(options)) {}

SecretReadResult SecretServiceStore::read(std::string_view service, std::string_view account) {
    if (!usableName(service) || !usableName(account)) return SecretReadResult::failed(badName());
    Exchange exchange(options_, options_.timeout);
    if (auto status = exchange.openUnlocked(); !status.isSuccess()) {
        return SecretReadResult::failed(std::move(status));
    }
    // Declared after the exchange, so the items are released first, while its context still
    // exists.
    Items items;
    if (auto status = exchange.search(std::string(service), std::string(account), items);
        !status.isSuccess()) {
        return SecretReadResult::failed(std::move(status));
    }
    if (items.empty()) return SecretReadResult::notFound();
    // If several items match, the first one the service lists is used.
    return exchange.load(items.front().get());
}

SecretStatus SecretServiceStore::write(std::string_view service, std::string_view account,
                                       std::string_view bytes) {
    if (!usableName(service) || !usableName(account)) return badName();
    Exchange exchange(options_, options_.timeout);
    if (auto status = exchange.openUnlocked(); !status.isSuccess()) return status;
    const std::string serviceText(service);
    const std::string accountText(account);
    Items items;
    if (auto status = exchange.search(serviceText, accountText, items); !status.isSuccess()) {
        return status;
    }
    // The value gets its own copy of the bytes, and the explicit length means they need no
    // terminator and may contain NULs.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), contentType));
    if (items.empty()) return exchange.create(serviceText, accountText, value.get());
    // The new secret is stored before any copy is erased, so a failure further down leaves it in
    // place. With three matches, item 0 is replaced and items 1 and 2 are erased.
    if (auto status = exchange.replace(items.front().get(), value.get()); !status.isSuccess()) {
        return status;
    }
    // Copies left by another writer would make later reads depend on the service's order.
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (auto status = exchange.erase(items[i].get()); !status.isSuccess()) return status;
    }
    return SecretStatus::success();
}

SecretStatus SecretServiceStore::remove(std::string_view service, std::string_view account) {
    if (!usableName(service) || !usableName(account)) return badName();
    Exchange exchange(options_, options_.timeout);
    if (auto status = exchange.openUnlocked(); !status.isSuccess()) return status;
    Items items;
    if (auto status = exchange.search(std::string(service), std::string(account), items);
        !status.isSuccess()) {
        return status;
    }
    if (items.empty()) return SecretStatus::itemNotFound();
    // Erases all matches, since one left behind would turn up in the next read. The first failure
    // ends the loop, and items erased before it stay erased; a repeated call deals with the rest.
    for (const auto& item : items) {
        if (auto status = exchange.erase(item.get()); !status.isSuccess()) return status;
    }
    return SecretStatus::success();
}

// Success means that the bus, the service and an unlocked default collection were all there just
// now. No item is searched for and no dialog is shown.
SecretStatus SecretServiceStore::probe() {
    Exchange exchange(options_, options_.timeout);
    return exchange.openUnlocked();
}

// The time limit covers the whole exchange, including the wait for the user to answer a dialog,
// which is why it has its own option.
SecretStatus SecretServiceStore::unlock() {
    Exchange exchange(options_, options_.unlockTimeout);
    if (auto status = exchange.open(true); !status.isSuccess()) return status;
    return exchange.unlockCollection();
}

}  // namespace tavrin::platform
