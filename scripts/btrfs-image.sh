# A loop-mounted btrfs image for the tests, the benchmark and the demo,
# sourced by each of them. One image at a time:
#   btrfs_image_create IMAGE MOUNTPOINT SIZE [MKFS_OPTION...]
#       makes the image file, attaches it to a loop device and mounts it on
#       MOUNTPOINT (made if missing); 1 when mkfs.btrfs failed, 2 when the
#       image can't be attached or mounted here.
#       BTRFS_IMAGE_MOUNT_OPTIONS go to mount; BTRFS_IMAGE_DIRECT_IO=on has
#       the loop device bypass the page cache of the image file.
#   btrfs_image_unmount, btrfs_image_mount
#       take the volume off its mount point and put it back (the loop device
#       stays, $btrfs_image_loop, for btrfs check and the like).
#   btrfs_image_detach
#       unmounts and detaches the image, and keeps its file as it is (a
#       failed test's evidence); safe to call when nothing was made.
#   btrfs_image_remove
#       unmounts, detaches and removes whatever of the image exists; safe to
#       call on every way out, also when nothing was made.
btrfs_image_file=
btrfs_image_mountpoint=
btrfs_image_loop=

btrfs_image_create() {
  btrfs_image_file=$1
  btrfs_image_mountpoint=$2
  local size=$3
  shift 3
  truncate -s "$size" "$btrfs_image_file"
  mkfs.btrfs -q -f "$@" "$btrfs_image_file" >/dev/null 2>&1 || return 1
  mkdir -p "$btrfs_image_mountpoint"
  btrfs_image_loop=$(losetup -f --show --direct-io="${BTRFS_IMAGE_DIRECT_IO:-off}" \
    "$btrfs_image_file" 2>/dev/null) || return 2
  btrfs_image_mount || return 2
}

btrfs_image_mount() {
  mount ${BTRFS_IMAGE_MOUNT_OPTIONS:+-o "$BTRFS_IMAGE_MOUNT_OPTIONS"} "$btrfs_image_loop" \
    "$btrfs_image_mountpoint" 2>/dev/null
}

btrfs_image_unmount() { umount "$btrfs_image_mountpoint"; }

btrfs_image_is_mounted() {
  [ -n "$btrfs_image_mountpoint" ] && mountpoint -q "$btrfs_image_mountpoint" 2>/dev/null
}

btrfs_image_detach() {
  if btrfs_image_is_mounted; then
    umount "$btrfs_image_mountpoint" 2>/dev/null || { sleep 1; umount "$btrfs_image_mountpoint"; } ||
      umount -l "$btrfs_image_mountpoint"
  fi
  if [ -n "$btrfs_image_loop" ]; then losetup -d "$btrfs_image_loop" 2>/dev/null || true; fi
  btrfs_image_loop=
}

btrfs_image_remove() {
  # Immutable files would survive the removal of the image's contents.
  if btrfs_image_is_mounted; then chattr -R -i "$btrfs_image_mountpoint" 2>/dev/null || true; fi
  btrfs_image_detach
  if [ -n "$btrfs_image_file" ]; then rm -f "$btrfs_image_file"; fi
}
