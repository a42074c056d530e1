/* The platform's floor for the shell's figures: a bare WebKitGTK 4.1 window, as small as a
 * program showing a web page can be, with WebKit's defaults throughout. It opens one 1100x724
 * window with one web view showing a blank page, and prints, once the page has been drawn, the
 * time since main and since exec, and the summed PSS of this process and its descendants (the
 * web and network processes), in the same form as GuiBench. Run it through bench/gui-bench.sh. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Set as the first step of main, so the time from main includes GTK's own start. */
static double startMs;
/* Counts finished paint scripts; only the first one reports. */
static int painted;

/* The starting point of this clock is arbitrary, so only differences between two readings mean
   anything. */
static double monotonicMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

/* Milliseconds since the kernel started this process (10 ms resolution). */
static double msSinceExec(void) {
    char text[1024];
    FILE* in = fopen("/proc/self/stat", "r");
    if (!in) return 0;
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    text[n] = '\0';
    /* The second field is the program's name in parentheses, which may itself hold spaces or
       parentheses, so the fields are counted from the last closing one. */
    char* field = strrchr(text, ')');
    if (!field) return 0;
    unsigned long long startTicks = 0;
    /* Steps over the parenthesis and the space, onto field 3. */
    field += 2;
    /* Field 22 is the start time in clock ticks since boot. It is read before the step to the next
       field, and a line that ends early leaves it 0. */
    for (int i = 3; i <= 22 && field; ++i) {
        if (i == 22) startTicks = strtoull(field, NULL, 10);
        field = strchr(field, ' ');
        if (field) ++field;
    }
    struct timespec now;
    /* The start time is counted from boot with suspended time included, as this clock is;
       CLOCK_MONOTONIC would leave the suspended time out. */
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
    /* With 100 ticks a second, a start at tick 123456 is 1234560 ms after boot; if it is now
       1234800 ms, the result is 240. */
    return nowMs - (double)startTicks * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

/* Returns the process's PSS and adds its private pages to `privateKiB` without clearing it, so one
   counter can run through a whole tree. A process that has gone, or cannot be read, counts as 0. */
static long pssKiB(int pid, long* privateKiB) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    FILE* in = fopen(path, "r");
    long pss = 0;
    if (!in) return 0;
    while (fgets(line, sizeof line, in)) {
        /* The colon keeps longer names such as Pss_Anon from matching. */
        if (strncmp(line, "Pss:", 4) == 0) pss = strtol(line + 4, NULL, 10);
        if (strncmp(line, "Private_Clean:", 14) == 0) *privateKiB += strtol(line + 14, NULL, 10);
        if (strncmp(line, "Private_Dirty:", 14) == 0) *privateKiB += strtol(line + 14, NULL, 10);
    }
    fclose(in);
    return pss;
}

/* Gives -1 for a process that ended while /proc was being read; no real pid equals that, so the
   tree walks pass over it. */
static int parentOf(int pid) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* in = fopen(path, "r");
    if (!in) return -1;
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    text[n] = '\0';
    char* close = strrchr(text, ')');
    char state;
    int ppid = -1;
    if (!close || sscanf(close + 2, "%c %d", &state, &ppid) != 2) return -1;
    return ppid;
}

/* Leaves an empty name when the process has gone, so callers can print the buffer either way. */
static void commandName(int pid, char* name, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* in = fopen(path, "r");
    name[0] = '\0';
    if (!in) return;
    if (fgets(name, (int)size, in)) name[strcspn(name, "\n")] = '\0';
    fclose(in);
}

/* Counts `root`, then calls itself for each process in /proc whose parent is `root`, so every
   level reads the directory again. The values can be added up because PSS divides a shared page
   among the processes that map it. */
static long treePssKiB(int root, int* processes, long* privateKiB, GString* parts) {
    long total = pssKiB(root, privateKiB);
    char name[64];
    commandName(root, name, sizeof name);
    /* The list is empty only at the first process, which therefore gets no comma before it. */
    g_string_append_printf(parts, "%s%s %.1f", parts->len ? ", " : "", name, total / 1024.0);
    ++*processes;
    DIR* proc = opendir("/proc");
    if (!proc) return total;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
        /* atoi gives 0 for entries such as "self" or "meminfo", so only the process folders pass. */
        const int pid = atoi(entry->d_name);
        if (pid > 0 && parentOf(pid) == root)
            total += treePssKiB(pid, processes, privateKiB, parts);
    }
    closedir(proc);
    return total;
}

/* GUIBENCH_SMAPS=1: one process's Pss (and private pages) summed by mapped file, anonymous
 * memory and the heap apart, as GuiBench prints its own. */
typedef struct {
    char name[128];
    /* Both in KiB, as smaps gives them. */
    long pss, privatePages;
} MappingSum;

/* Sorts the largest first. The two comparisons give -1, 0 or 1, where a difference of two longs
   might not fit the gint. */
static gint largerPss(gconstpointer a, gconstpointer b) {
    const MappingSum* x = a;
    const MappingSum* y = b;
    return (y->pss > x->pss) - (y->pss < x->pss);
}

/* smaps is a header line for each mapping followed by its figures. `current` points at the sum of
   the last header seen, and the figures after it are added there. */
static void printMappings(int pid) {
    char path[64], line[1024], name[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", pid);
    FILE* in = fopen(path, "r");
    if (!in) return;
    GArray* sums = g_array_new(FALSE, TRUE, sizeof(MappingSum));
    MappingSum* current = NULL;
    while (fgets(line, sizeof line, in)) {
        char* colon = strchr(line, ':');
        char* space = strchr(line, ' ');
        /* A figure line starts with a capital and has its colon before any space, as in "Pss: 12
           kB". A header starts with a lower-case or decimal address, and its device's colon comes
           after a space. */
        if (colon && (!space || space > colon) && line[0] >= 'A' && line[0] <= 'Z') {
            if (!current) continue;
            if (strncmp(line, "Pss:", 4) == 0) current->pss += strtol(line + 4, NULL, 10);
            if (strncmp(line, "Private_Clean:", 14) == 0 || strncmp(line, "Private_Dirty:", 14) == 0)
                current->privatePages += strtol(colon + 1, NULL, 10);
            continue;
        }
        /* A mapping's header: address perms offset dev inode [path]. */
        char file[1024] = "";
        /* A mapping without a path gets a name of its own here; the heap and the stacks already
           carry one in brackets. */
        if (sscanf(line, "%*s %*s %*s %*s %*s %1023[^\n]", file) != 1 || !file[0])
            strcpy(file, "[anon]");
        /* Done before the path is cut to its last part, so all memfd mappings fall under one name
           whatever each is called. */
        if (strncmp(file, "/memfd:", 7) == 0) strcpy(file, "[memfd]");
        /* Only the file name is kept, so the code, data and read-only mappings of one library add
           up in one line. */
        const char* base = strrchr(file, '/');
        base = base ? base + 1 : file;
        /* The search stops as soon as `current` is set, so the previous mapping's sum has to be
           cleared first. */
        current = NULL;
        for (guint i = 0; i < sums->len && !current; ++i)
            if (strcmp(g_array_index(sums, MappingSum, i).name, base) == 0)
                current = &g_array_index(sums, MappingSum, i);
        if (!current) {
            MappingSum sum = {0};
            g_strlcpy(sum.name, base, sizeof sum.name);
            g_array_append_val(sums, sum);
            /* Appending may move the array, so the pointer is taken from it afresh, here and at
               every header. */
            current = &g_array_index(sums, MappingSum, sums->len - 1);
        }
    }
    fclose(in);
    g_array_sort(sums, largerPss);
    commandName(pid, name, sizeof name);
    printf("  %s (%d):\n", name, pid);
    /* Collects what gets no line of its own, so that the printed lines still add up to the
       process's total. */
    MappingSum rest = {"(the rest)", 0, 0};
    for (guint i = 0; i < sums->len; ++i) {
        const MappingSum* sum = &g_array_index(sums, MappingSum, i);
        /* The array is sorted by now: a seventeenth entry of 900 KiB goes to the rest, and so does
           a third one of 400 KiB. */
        if (i < 16 && sum->pss >= 512) {
            printf("    %6.1f MiB (private %5.1f)  %s\n", sum->pss / 1024.0, sum->privatePages / 1024.0,
                   sum->name);
        } else {
            rest.pss += sum->pss;
            rest.privatePages += sum->privatePages;
        }
    }
    printf("    %6.1f MiB (private %5.1f)  %s\n", rest.pss / 1024.0, rest.privatePages / 1024.0,
           rest.name);
    g_array_free(sums, TRUE);
}

/* Follows the same parent-to-child walk as treePssKiB, printing each process before its children. */
static void printTreeMappings(int root) {
    printMappings(root);
    DIR* proc = opendir("/proc");
    if (!proc) return;
    struct dirent* entry;
    while ((entry = readdir(proc))) {
        const int pid = atoi(entry->d_name);
        if (pid > 0 && parentOf(pid) == root) printTreeMappings(pid);
    }
    closedir(proc);
}

static void printPss(const char* label) {
    int processes = 0;
    long privateKiB = 0;
    GString* parts = g_string_new(NULL);
    const long pss = treePssKiB(getpid(), &processes, &privateKiB, parts);
    printf("%s %.1f MiB in %d processes (%s); private %.1f MiB\n", label, pss / 1024.0, processes,
           parts->str, privateKiB / 1024.0);
    g_string_free(parts, TRUE);
    /* Pushes the line out at once even when the output is a pipe or a file. */
    fflush(stdout);
}

/* A second after the first paint: the GPU path is still taking memory when the page is first
 * drawn, and has settled by then. */
static gboolean reportSettled(gpointer view) {
    (void)view;
    printPss("bare PSS a second later:");
    /* Only the variable's presence counts, not its value. The listing comes after both PSS
       figures, so its own memory is in neither. */
    if (getenv("GUIBENCH_SMAPS")) {
        printf("bare PSS by mapping a second after the first paint:\n");
        printTreeMappings(getpid());
        fflush(stdout);
    }
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

/* Runs once from the idle queue, and starts the one-second timer only after the first figures are
   printed. */
static gboolean report(gpointer view) {
    printPss("bare PSS:");
    g_timeout_add(1000, reportSettled, view);
    return G_SOURCE_REMOVE;
}

/* The page's animation frame has run and the task after it sees the frame painted. */
static void onPainted(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    /* The finish call hands over a reference that has to be released; a failed script gives NULL. */
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, NULL);
    if (value) g_object_unref(value);
    /* Any further finished load runs the script again, and its result is dropped here. */
    if (painted++) return;
    printf("bare first paint: %.1f ms from main, %.1f ms from exec\n", monotonicMs() - startMs,
           msSinceExec());
    fflush(stdout);
    /* The same moment as the shell's PSS: straight after its first drawn frame. */
    g_idle_add(report, source);
}

static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    /* The signal also comes for the earlier stages of a load, when the page is not yet complete. */
    if (event != WEBKIT_LOAD_FINISHED) return;
    /* An animation frame callback runs just before its frame is drawn, so the zero timeout moves
       the end of the script to a later task. */
    static const char script[] =
        "await new Promise(r => requestAnimationFrame(r));"
        "await new Promise(r => setTimeout(r, 0));"
        "return '';";
    webkit_web_view_call_async_javascript_function(view, script, -1, NULL, NULL, NULL, NULL,
                                                   onPainted, NULL);
}

int main(int argc, char** argv) {
    startMs = monotonicMs();
    /* Unlike gtk_init, this returns when there is no display, which leaves room for the message
       and a failing exit code. */
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "BareWebKitWindow needs a display (run it through bench/gui-bench.sh)\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 724);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    /* Closing the window by hand ends the main loop as well, even before the figures are printed. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    /* Connected before the page is loaded, so the finished event cannot be missed. */
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>",
                              NULL);
    gtk_widget_show_all(window);
    /* Everything measured happens inside this loop: load, paint script, first figures, and the
       settled figures that end it. */
    gtk_main();
    return 0;
}
