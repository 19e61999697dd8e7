// The imports of the web edition's system layer: the bytes of every file
// live in the worker's store (see worker.js), outside the WebAssembly
// memory. Each function hands the call on to the store that the worker
// gave the module; counts come back as they are, errors as negative codes.
mergeInto(LibraryManager.library, {
  ZorvaneStoreRead: function (id, offset, data, size) {
    return Module['store'].read(id, offset, HEAPU8.subarray(data, data + size));
  },
  // The waiting calls: the store may answer with a promise of the count, and
  // the module is then suspended until the store is ready. Nothing else runs
  // in the module meanwhile, so its memory cannot grow and the view stays
  // valid.
  ZorvaneStoreReadWaiting: function (id, offset, data, size) {
    return Module['store'].readWaiting(id, offset, HEAPU8.subarray(data, data + size));
  },
  // Where the browser can suspend WebAssembly on a promise, the waiting calls
  // are made imports that do so, and the page is given `convertWaiting`,
  // which runs a conversion in a way that lets it be suspended and resolves
  // to what zorvane_convert returns. Elsewhere neither exists and the page
  // reads synchronously.
  ZorvaneStoreReadWaiting__postset:
    'if (typeof WebAssembly.Suspending == "function" && typeof WebAssembly.promising == "function") {\n' +
    '  _ZorvaneStoreReadWaiting = new WebAssembly.Suspending(_ZorvaneStoreReadWaiting);\n' +
    '  _ZorvaneStoreWriteWaiting = new WebAssembly.Suspending(_ZorvaneStoreWriteWaiting);\n' +
    '  Module["convertWaiting"] = function (name) {\n' +
    // The export itself, with no script between it and the suspending
    // import: a suspension cannot cross a script's frame.
    '    var convert = WebAssembly.promising(Module["asm"]["zorvane_convert"]);\n' +
    // The name lives on the module's stack until the run is over; nothing
    // else may move the stack meanwhile.
    '    var stack = stackSave();\n' +
    '    var size = (name.length << 2) + 1;\n' +
    '    var pointer = stackAlloc(size);\n' +
    '    stringToUTF8(name, pointer, size);\n' +
    '    return convert(pointer, 1).finally(function () { stackRestore(stack); });\n' +
    '  };\n' +
    '}',
  ZorvaneStoreWrite: function (id, offset, data, size) {
    return Module['store'].write(id, offset, HEAPU8.subarray(data, data + size));
  },
  ZorvaneStoreWriteWaiting: function (id, offset, data, size) {
    return Module['store'].writeWaiting(id, offset, HEAPU8.subarray(data, data + size));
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
  ZorvaneListingPlaces: function (places, count) {
    Module['store'].places(HEAPF64.subarray(places >> 3, (places >> 3) + 2 * count));
  },
});
