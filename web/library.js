// The imports of the web edition's system layer: the bytes of every file
// live in the worker's store (see worker.js), outside the WebAssembly
// memory. Each function hands the call on to the store that the worker
// gave the module; counts come back as they are, errors as negative codes.
mergeInto(LibraryManager.library, {
  ZorvaneStoreRead: function (id, offset, data, size) {
    return Module['store'].read(id, offset, HEAPU8.subarray(data, data + size));
  },
  ZorvaneStoreWrite: function (id, offset, data, size) {
    return Module['store'].write(id, offset, HEAPU8.subarray(data, data + size));
  },
  ZorvaneStoreCreate: function () {
    return Module['store'].create();
  },
  ZorvaneStoreTruncate: function (id) {
    Module['store'].truncate(id);
  },
  ZorvaneStream: function (handle, data, size) {
    Module['store'].stream(handle, HEAPU8.subarray(data, data + size));
  },
});
