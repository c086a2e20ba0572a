package com.zq.AmazonLibrary;

import com.zq.bench.PutLoop;

/**
 * The provider library's share of the cloud write benchmark: the same 1 MiB
 * objects written whole through ZQS3PlugInLibrary.WriteCachedObject, each
 * from a fresh array as the plug-in's bridge hands them over. The secret
 * comes on standard input.
 *
 *   LibraryS3PutLoop ENDPOINT ACCESS_KEY BUCKET INPUT PREFIX
 */
public final class LibraryS3PutLoop {
    public static void main(String[] args) throws Exception {
        ZQS3PlugInLibrary library = new ZQS3PlugInLibrary("/tmp");
        PutLoop.throughLibrary(args, "<VendorName Name=\"AmazonS3\"><BucketName>" + args[2] + "</BucketName><Region/>",
                document -> library.S3Init(document, "/tmp"), library::CheckConnectivity,
                (name, piece) -> library.WriteCachedObject(name, piece, piece.length, null).errorValue, library::S3DeInit);
    }
}
