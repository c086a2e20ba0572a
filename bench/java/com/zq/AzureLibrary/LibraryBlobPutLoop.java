package com.zq.AzureLibrary;

import com.zq.bench.PutLoop;

/**
 * The provider library's share of the cloud write benchmark: the same 1 MiB
 * objects written whole through ZQAzurePlugInLibrary.WriteCachedObject, each
 * from a fresh array as the plug-in's bridge hands them over. The account key
 * comes on standard input.
 *
 *   LibraryBlobPutLoop ENDPOINT ACCOUNT CONTAINER INPUT PREFIX
 */
public final class LibraryBlobPutLoop {
    public static void main(String[] args) throws Exception {
        ZQAzurePlugInLibrary library = new ZQAzurePlugInLibrary("/tmp");
        PutLoop.throughLibrary(args, "<VendorName Name=\"Azure\"><ContainerName>" + args[2] + "</ContainerName>",
                document -> library.AzureInit(document, "/tmp"), library::CheckConnectivity,
                (name, piece) -> library.WriteCachedObject(name, piece, piece.length, null).errorValue, library::AzureDeInit);
    }
}
