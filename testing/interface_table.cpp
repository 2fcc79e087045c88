/*
 * Answers three interface ioctls from a table the caller passes in. answer_interface_request hands
 * a list request to list_interfaces; for the others it finds the entry by the name in the caller's
 * record and writes the answer into that same record. Failures go through fail_with, which sets
 * errno and returns -1.
 */
#include "testing/interface_table.h"

#include <cerrno>
#include <cstring>

namespace corvus::sim {
namespace {

int16_t fail_with(int error) {
    errno = error;
    return -1;
}

int16_t list_interfaces(ifconf_record *conf, const interface_entry *entries, int count) {
    if (conf->length < 0 || (conf->length > 0 && !conf->records))
        return fail_with(EINVAL);
    // Only whole records count: if one took 32 bytes, a length of 70 would hold 2 and come back as
    // 64. Length 0 succeeds with nothing listed.
    int capacity = conf->length / static_cast<int>(sizeof(ifreq_record));
    int used = 0;
    for (; used < count && used < capacity; ++used) {
        ifreq_record &record = conf->records[used];
        std::memset(&record, 0, sizeof record);
        // Stopping one byte short keeps the last zero from memset as terminator.
        std::strncpy(record.name, entries[used].name, sizeof record.name - 1);
        record.address = entries[used].address;
    }
    conf->length = static_cast<int16_t>(used * static_cast<int>(sizeof(ifreq_record)));
    return 0;
}

const interface_entry *find_interface(const char *name, const interface_entry *entries, int count) {
    for (int i = 0; i < count; ++i)
        if (std::strncmp(entries[i].name, name, sizeof ifreq_record::name) == 0)
            return &entries[i];
    return nullptr;
}

} // namespace

bool is_interface_request(int16_t request) {
    return request == kSIOCGIFCONF || request == kSIOCGIFFLAGS || request == kSIOCGIFBRDADDR;
}

int16_t answer_interface_request(int16_t request, void *data, const interface_entry *entries,
                                 int count) {
    if (!data)
        return fail_with(EFAULT);
    // This case comes first because its data is an ifconf_record, not an ifreq_record.
    if (request == kSIOCGIFCONF)
        return list_interfaces(static_cast<ifconf_record *>(data), entries, count);
    auto *record = static_cast<ifreq_record *>(data);
    const interface_entry *entry = find_interface(record->name, entries, count);
    if (!entry)
        return fail_with(ENXIO);
    if (request == kSIOCGIFFLAGS) {
        if (entry->flags_errno)
            return fail_with(entry->flags_errno);
        record->flags = entry->flags;
        return 0;
    }
    // Any request but the two above ends here, so is_interface_request must have accepted it
    // beforehand.
    if (!entry->broadcast)
        return fail_with(EADDRNOTAVAIL);
    record->address = *entry->broadcast;
    return 0;
}

} // namespace corvus::sim
