/* Block I/O over in-memory disk images, the partition handles made of them, and ConnectController. */
#include "fake-firmware.h"

#include <cstring>

#include "device-path-util.h"

namespace fake {

// Serves Block I/O reads from in-memory images and builds the disk and partition handles that
// carry them. A call arrives with a bare protocol pointer; it is matched by address to a Disk in
// current->disks, answered by read_blocks, and logged in that Disk's reads. add_disk and
// add_partition publish their protocols through current->handles, so a world must be active first.
// A partition that waits for connection is built completely but gets no protocols until
// ConnectController is called on its disk. The node builders at the end produce the path bytes
// that these two functions take.
static Disk *disk_of(EFI_BLOCK_IO_PROTOCOL *This) {
        for (auto &d : current->disks.disks)
                if (&d->proto == This)
                        return d.get();
        for (auto &p : current->disks.partitions)
                if (&p->block.proto == This)
                        return &p->block;
        return nullptr;
}

// The order of the checks decides which status a test sees when several apply: a foreign MediaId
// beats absent media, and both beat an injected failure. A refused read leaves the buffer
// untouched.
static EFI_STATUS read_blocks(Disk *d, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer) {
        const EFI_BLOCK_IO_MEDIA &m = d->media;
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        if (media_id != m.MediaId)
                return EFI_MEDIA_CHANGED;
        if (!m.MediaPresent)
                return EFI_NO_MEDIA;
        // Matched on the starting LBA alone: a failure set for block 5 does not hit a read of
        // blocks 4 to 6, which starts at 4.
        auto failure = d->read_failures.find(lba);
        if (failure != d->read_failures.end())
                return failure->second;
        // Has to come before the range check, where n_blocks - 1 would wrap around for a count of
        // 0. It also means that an empty read past the last block succeeds.
        if (size == 0)
                return EFI_SUCCESS;
        if (size % m.BlockSize != 0)
                return EFI_BAD_BUFFER_SIZE;
        uint64_t n_blocks = size / m.BlockSize;
        // Compares distances instead of computing lba + n_blocks, which could overflow. With
        // LastBlock 99, two blocks at LBA 98 pass (1 > 1 is false) and two at LBA 99 are refused
        // (1 > 0).
        if (lba > m.LastBlock || n_blocks - 1 > m.LastBlock - lba)
                return EFI_INVALID_PARAMETER;
        // An IoAlign of 0 or 1 asks for no alignment, and skipping 0 also avoids a division by
        // zero.
        if (m.IoAlign > 1 && (uintptr_t) buffer % m.IoAlign != 0)
                return EFI_INVALID_PARAMETER;

        uint8_t *out = (uint8_t *) buffer;
        // Clears the whole buffer first, so that whatever the copy below does not reach reads as
        // zeros. With a 1000-byte image and 512-byte blocks, LBA 1 copies 488 bytes and leaves 24
        // zeros.
        std::memset(out, 0, size);
        // The LBA is relative to the partition while the image is that of the whole disk: LBA 1 of
        // a partition starting at block 2048 is block 2049, byte 1049088 with 512-byte blocks.
        uint64_t offset = (d->first_block + lba) * m.BlockSize;
        if (offset < d->image.size())
                std::memcpy(out, d->image.data() + offset, std::min<uint64_t>(size, d->image.size() - offset));
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_read_blocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 media_id, EFI_LBA lba, UINTN size,
                                          void *buffer) {
        Disk *d = disk_of(This);
        if (!d) {
                ADD_FAILURE() << "ReadBlocks on an unknown Block I/O";
                return EFI_INVALID_PARAMETER;
        }
        FAKE_FAIL_POINT(EFI_DEVICE_ERROR);
        EFI_STATUS r = read_blocks(d, media_id, lba, size, buffer);
        // Logged after the read so that the result is part of the record; reads that read_blocks
        // refuses are listed too. The buffer is kept as a plain number, for checks on its address,
        // not for access.
        d->reads.push_back({ lba, size, (uintptr_t) buffer, r });
        return r;
}

static EFI_STATUS EFIAPI fake_write_blocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 media_id, EFI_LBA lba, UINTN size,
                                           const void *buffer) {
        FAKE_COUNT_CALL();
        // Marks the test as failed without stopping it, so the caller still needs a status to go
        // on with.
        ADD_FAILURE() << "WriteBlocks: nothing in the system writes to a disk";
        return EFI_WRITE_PROTECTED;
}

static EFI_STATUS EFIAPI fake_reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN extended) {
        FAKE_COUNT_CALL();
        return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_flush_blocks(EFI_BLOCK_IO_PROTOCOL *This) {
        FAKE_COUNT_CALL();
        return EFI_SUCCESS;
}

// The protocol's Media points into the same Disk, so the Disk must stay at its address afterwards;
// a copy would still point at the old one's media.
static void init_block_io(Disk &d, uint32_t block_size, uint64_t n_blocks) {
        d.proto.Revision = 0x00020001;
        d.proto.Media = &d.media;
        d.proto.Reset = fake_reset;
        d.proto.ReadBlocks = fake_read_blocks;
        d.proto.WriteBlocks = fake_write_blocks;
        d.proto.FlushBlocks = fake_flush_blocks;
        d.media.MediaId = 0x4d31;
        d.media.MediaPresent = true;
        d.media.BlockSize = block_size;
        // LastBlock is inclusive, hence the minus one; a count of 0 is kept from wrapping around
        // to a huge disk.
        d.media.LastBlock = n_blocks > 0 ? n_blocks - 1 : 0;
}

std::vector<EFI_LBA> Disk::read_lbas() const {
        std::vector<EFI_LBA> r;
        for (const Read &read : reads)
                r.push_back(read.lba);
        return r;
}

Disk &Disks::add_disk(const std::vector<uint8_t> &device_path, std::vector<uint8_t> image, uint32_t block_size) {
        auto d = std::make_unique<Disk>();
        d->device_path = device_path;
        d->image = std::move(image);
        // The division rounds down: 1300 bytes with 512-byte blocks make two blocks, LastBlock 1,
        // and the last 276 bytes are out of reach. The size is taken from d->image because the
        // parameter has been moved from.
        init_block_io(*d, block_size, d->image.size() / block_size);
        d->handle = current->handles.create();
        current->handles.install(d->handle, BlockIoProtocolGuid, &d->proto);
        // The handle database gets a pointer into the vector, so device_path must not be resized
        // once it is installed.
        current->handles.install(d->handle, DevicePathProtocolGuid, d->device_path.data());
        // Moves the pointer and not the Disk, so the installed interfaces and the returned
        // reference stay valid as more disks are added.
        disks.push_back(std::move(d));
        return *disks.back();
}

// Must run once per partition, since Handles::install appends without looking for duplicates. It
// runs either from add_partition or from the first connection of the disk.
static void install_partition(Partition &p) {
        current->handles.install(p.volume->handle, DevicePathProtocolGuid, p.volume->device_path.data());
        current->handles.install(p.volume->handle, BlockIoProtocolGuid, &p.block.proto);
        current->handles.install(p.volume->handle, SimpleFileSystemProtocolGuid, &p.volume->proto);
}

Partition &Disks::add_partition(Disk &disk, const std::vector<uint8_t> &hd_node, bool waits_for_connect) {
        /* The disk's path up to its end node, then the partition's node. */
        std::vector<uint8_t> path(disk.device_path.begin(), disk.device_path.end() - sizeof(EFI_DEVICE_PATH));
        path.insert(path.end(), hd_node.begin(), hd_node.end());
        // The end node that was cut off above: type 0x7f, subtype 0xff and the length 4 in
        // little-endian order.
        path.insert(path.end(), { 0x7f, 0xff, 0x04, 0x00 });

        auto p = std::make_unique<Partition>();
        p->disk = &disk;
        p->waits_for_connect = waits_for_connect;
        p->volume = &current->files.add_volume(path);
        /* The volume comes with its protocols; they are put back in one go, with Block I/O. */
        current->handles.uninstall(p->volume->handle, SimpleFileSystemProtocolGuid, &p->volume->proto);
        // The volume's handle stays in the database without these protocols, so protocol searches
        // pass over a waiting partition. Uninstalling matches on the interface pointer, so it has
        // to be the very one installed.
        current->handles.uninstall(p->volume->handle, DevicePathProtocolGuid, p->volume->device_path.data());

        HARDDRIVE_DEVICE_PATH hd{};
        // A node shorter than the structure leaves the remaining fields 0, and a longer one is cut
        // off here, though the device path keeps its full bytes.
        std::memcpy(&hd, hd_node.data(), std::min(hd_node.size(), sizeof(hd)));
        // A copy of the whole disk's image as it is now; later changes to the disk's image do not
        // show in the partition. first_block does the shifting at read time.
        p->block.image = disk.image;
        p->block.first_block = hd.PartitionStart;
        // The size comes from the node and not from the image, and the block size from the disk's
        // media at this moment, so a test that changes it must do so before adding partitions.
        init_block_io(p->block, disk.media.BlockSize, hd.PartitionSize);
        p->block.media.LogicalPartition = true;
        p->block.handle = p->volume->handle;
        p->block.device_path = p->volume->device_path;
        if (!waits_for_connect)
                install_partition(*p);
        partitions.push_back(std::move(p));
        return *partitions.back();
}

static EFI_STATUS EFIAPI fake_connect_controller(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH *remaining,
                                                 BOOLEAN recursive) {
        Disks &ds = current->disks;
        // Recorded before anything is checked, so refused calls are listed as well. The driver
        // list and the remaining path are noted as given or not, and otherwise ignored.
        ds.connect_calls.push_back({ controller, driver != nullptr, remaining != nullptr, (bool) recursive });
        FAKE_FAIL_POINT(EFI_NOT_FOUND);
        if (!controller || !current->handles.find(controller))
                return EFI_INVALID_PARAMETER;
        if (ds.connect_status != EFI_SUCCESS)
                return ds.connect_status;
        bool started = false;
        for (auto &p : ds.partitions)
                if (p->disk->handle == controller && p->waits_for_connect) {
                        // Cleared so that connecting the disk again does not install the protocols
                        // twice; the second call still succeeds because the handle is a disk's.
                        p->waits_for_connect = false;
                        install_partition(*p);
                        started = true;
                }
        /* A controller that no driver takes answers EFI_NOT_FOUND, as the firmware's does. */
        bool is_disk = false;
        for (auto &d : ds.disks)
                is_disk |= d->handle == controller;
        return started || is_disk ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void Disks::install(Firmware &fw) {
        fw.bs.ConnectController = fake_connect_controller;
}

// The node stores the function before the device, the reverse of the parameters: device 0x1f,
// function 2 ends in the bytes 02 1f.
std::vector<uint8_t> pci_node(uint8_t device, uint8_t function) {
        return { HARDWARE_DEVICE_PATH, 0x01, 6, 0, function, device };
}

std::vector<uint8_t> hard_drive_node(uint32_t number, uint64_t start, uint64_t size, const EFI_GUID &signature,
                                     uint8_t mbr_type, uint8_t signature_type) {
        HARDDRIVE_DEVICE_PATH hd = {
                .Header = { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, { sizeof(HARDDRIVE_DEVICE_PATH), 0 } },
                .PartitionNumber = number,
                .PartitionStart = start,
                .PartitionSize = size,
                .Signature = {},
                .MBRType = mbr_type,
                .SignatureType = signature_type,
        };
        // The GUID's 16 bytes go in as they lie in memory, since the node's signature field is a
        // plain byte array.
        std::memcpy(hd.Signature, &signature, sizeof(hd.Signature));
        const uint8_t *b = (const uint8_t *) &hd;
        return std::vector<uint8_t>(b, b + sizeof(hd));
}

// Each element must be a whole node with its header, as nothing is checked or added between them.
// An empty list gives a path of just the end node.
std::vector<uint8_t> device_path_of(std::initializer_list<std::vector<uint8_t>> nodes) {
        std::vector<uint8_t> path;
        for (const auto &n : nodes)
                path.insert(path.end(), n.begin(), n.end());
        path.insert(path.end(), { 0x7f, 0xff, 0x04, 0x00 });
        return path;
}

} // namespace fake
