#include "os/file_mode.h"

#include <sys/stat.h>

void keep_new_files_private() { ::umask(077); }
